# The stop-signal tests start vtool as a real child process.
add_dependencies(${tname} vtool)
target_compile_definitions(${tname} PRIVATE VTOOL_EXE="$<TARGET_FILE:vtool>")
# Three real runs at level 9, each stopped mid-file, take longer than a unit test under the
# sanitizers. The test exists only once gtest_discover_tests has run, so the limit is set from a
# file CTest reads after the discovered tests.
set(timeouts ${CMAKE_CURRENT_BINARY_DIR}/${tname}_timeouts.cmake)
file(WRITE ${timeouts}
     "set_tests_properties(StopSignal.RunEndsWithTheSignalAndLeavesNoCloneBesideTheFiles PROPERTIES TIMEOUT 600)\n")
cmake_language(EVAL CODE
  "cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES [[${timeouts}]])")
