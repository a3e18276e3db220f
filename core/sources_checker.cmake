# The consistency checker: BlockAllocator's walk, check bitmap and repairs.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/BlockAllocatorCheck.cpp
)
