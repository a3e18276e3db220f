# The data stream of inodes: block map, access policies, growth and shrinking.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/DataStream.cpp
)
