# Inodes, the inode allocator, the volume's root and indices nodes, and the
# core's entry points (the exported operations table).
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/Inode.cpp
	${CMAKE_CURRENT_LIST_DIR}/kernel_interface.cpp
)
# The core calls the kernel services (new_vnode, get_vnode, put_vnode,
# remove_vnode ...).  In the shell and the tests the kernel emulation provides
# them; the add-on takes them from the kernel instead.
if(TARGET kel_emulation)
	target_link_libraries(kel_core PUBLIC kel_emulation)
endif()
