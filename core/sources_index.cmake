# The attribute indices (Index), the execution of queries over them (Query,
# core/QueryRun.h) with the volume's chain of live queries, and the index and
# query entry points.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/Index.cpp
	${CMAKE_CURRENT_LIST_DIR}/QueryExec.cpp
	${CMAKE_CURRENT_LIST_DIR}/kernel_interface_index.cpp
)
