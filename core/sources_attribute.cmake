# Small data and attributes of inodes, their listing, and the attribute entry
# points of the operations table.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/SmallData.cpp
	${CMAKE_CURRENT_LIST_DIR}/Attribute.cpp
	${CMAKE_CURRENT_LIST_DIR}/kernel_interface_attr.cpp
)
