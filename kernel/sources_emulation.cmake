# The kernel emulation proper: vnode layer, name spaces and mounts, paths,
# descriptors, system calls and the kernel's notification services.
add_library(kel_emulation STATIC
	${CMAKE_CURRENT_LIST_DIR}/vnode.cpp
	${CMAKE_CURRENT_LIST_DIR}/nspace.cpp
	${CMAKE_CURRENT_LIST_DIR}/path.cpp
	${CMAKE_CURRENT_LIST_DIR}/fd.cpp
	${CMAKE_CURRENT_LIST_DIR}/syscalls.cpp
	${CMAKE_CURRENT_LIST_DIR}/notify.cpp
	${CMAKE_CURRENT_LIST_DIR}/host_vnodes.cpp
	# init_vnode_layer alone refers to the root file system's table, so a
	# program that brings its own root (the unit tests) does not need it.
	${CMAKE_CURRENT_LIST_DIR}/init_vnode_layer.cpp
)
kel_layer_target(kel_emulation kernel)
target_link_libraries(kel_emulation PUBLIC kel_host_support kel_cache kel_platform)
