# kel_add_test(NAME SOURCES ... LIBS ... [LABELS ...])
#
# One GoogleTest binary; every test in it is registered with CTest.  Tests
# that exercise threads carry the label "concurrency" so that the
# ThreadSanitizer build can run exactly those.
function(kel_add_test name)
	cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
	add_executable(${name} ${ARG_SOURCES})
	target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
	target_include_directories(${name} PRIVATE ${KEL_SOURCE_ROOT})
	gtest_discover_tests(${name}
		DISCOVERY_TIMEOUT 60
		PROPERTIES LABELS "unit;${ARG_LABELS}"
		WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
