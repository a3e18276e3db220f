# The mounted volume, the block allocator and the block handle.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/BlockAllocator.cpp
	${CMAKE_CURRENT_LIST_DIR}/CachedBlock.cpp
	${CMAKE_CURRENT_LIST_DIR}/Volume.cpp
	${CMAKE_CURRENT_LIST_DIR}/volume_summary.cpp
)
target_link_libraries(kel_core PUBLIC kel_cache)
