# The root file system and the start-up of the test shell belong to the kernel
# emulation.
if(TARGET kel_emulation)
	target_sources(kel_emulation PRIVATE
		${CMAKE_CURRENT_LIST_DIR}/rootfs.cpp
		${CMAKE_CURRENT_LIST_DIR}/initfs.cpp)
endif()
