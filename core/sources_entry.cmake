# The core's entry points for lookup and directories, files and name-space
# changes, and the caller identity their permission rules use.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/Caller.cpp
	${CMAKE_CURRENT_LIST_DIR}/kernel_interface_dir.cpp
	${CMAKE_CURRENT_LIST_DIR}/kernel_interface_file.cpp
	${CMAKE_CURRENT_LIST_DIR}/kernel_interface_names.cpp
)
