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
		PROPERTIES LABELS unit
		WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
	if(ARG_LABELS)
		# gtest_discover_tests flattens a list-valued property ("unit;x" would
		# become LABELS unit plus a stray property x), so the further labels
		# are set by a script that ctest runs after the discovered tests are
		# listed in ${name}_TESTS.
		set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
		file(WRITE "${labels_script}"
			"if(DEFINED ${name}_TESTS)\n"
			"  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"unit;${ARG_LABELS}\")\n"
			"endif()\n")
		set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
	endif()
endfunction()
