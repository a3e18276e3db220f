# The B+tree of directories, attribute directories and indices, its node
# handle and its iterator.
target_sources(kel_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/BPlusTree.cpp
	${CMAKE_CURRENT_LIST_DIR}/DuplicateChain.cpp)
