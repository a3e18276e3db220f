# The core's support classes: locks, containers, sorted arrays, the buffer
# pool, failure reports, and the shell's port.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/BufferPool.cpp
	${CMAKE_CURRENT_LIST_DIR}/Lock.cpp
	${CMAKE_CURRENT_LIST_DIR}/Report.cpp
	${CMAKE_CURRENT_LIST_DIR}/Utility.cpp
	${CMAKE_CURRENT_LIST_DIR}/port_shell.cpp
)

# The add-on's port, linked instead of port_shell.cpp wherever the core is
# built for `kelfs`.
add_library(kel_port_addon OBJECT ${CMAKE_CURRENT_LIST_DIR}/port_addon.cpp)
kel_layer_target(kel_port_addon core)
target_link_libraries(kel_port_addon PUBLIC kel_platform)
