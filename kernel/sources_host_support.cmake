# Host support of the kernel emulation: locks, stops, device queries and the
# skip list.  Below the block cache, so it depends on the platform alone.
add_library(kel_host_support STATIC
	${CMAKE_CURRENT_LIST_DIR}/lock.cpp
	${CMAKE_CURRENT_LIST_DIR}/device.cpp
	${CMAKE_CURRENT_LIST_DIR}/skiplist.cpp
)
kel_layer_target(kel_host_support kernel)
target_link_libraries(kel_host_support PUBLIC kel_platform)
