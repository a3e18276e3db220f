# The journal and its transactions, and the overlay a read-only mount
# replays its log into.
target_sources(kel_core PRIVATE
	${CMAKE_CURRENT_LIST_DIR}/Journal.cpp
	${CMAKE_CURRENT_LIST_DIR}/ReplayOverlay.cpp
)
