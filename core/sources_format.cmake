# The on-disk format: the super block's acceptance test and the debug dumps.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/Debug.cpp
	${CMAKE_CURRENT_LIST_DIR}/SuperBlock.cpp
)
