# The on-disk format: the super block's acceptance test and the debug dumps.
# The test is a library of its own, which links nothing, so that a host of
# the add-on can look at an image before it loads the core.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/Debug.cpp
)
add_library(kel_disk_format STATIC ${CMAKE_CURRENT_LIST_DIR}/SuperBlock.cpp)
kel_layer_target(kel_disk_format core USES platform)
target_link_libraries(kel_core PUBLIC kel_disk_format)
