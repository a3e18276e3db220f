# The journal and its transactions.
target_sources(kel_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Journal.cpp)
