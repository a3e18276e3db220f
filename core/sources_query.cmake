# The query language: parsing of query texts, patterns, matching of
# expressions against nodes and the scores that choose an index.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/QueryParser.cpp
	${CMAKE_CURRENT_LIST_DIR}/QueryMatch.cpp
)
