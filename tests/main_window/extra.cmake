# The window tests: their own page embedded only here, the window module, and the executable for
# the tests that start it as a process.
vortle_embed_assets(TARGET ${tname} DIR ${d}/page FUNCTION vortle_test_assets)
# XTest: real pointer input on the virtual display, as a user's mouse gives it.
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
target_link_libraries(${tname} PRIVATE vortle_window PkgConfig::XTST)
add_dependencies(${tname} vortle)
target_compile_definitions(${tname} PRIVATE VORTLE_EXE="$<TARGET_FILE:vortle>"
                                           VORTLE_TEST_PAGE_DIR="${d}/page"
                                           VORTLE_WINDOW_ICON_PNG="${CMAKE_SOURCE_DIR}/icons/32x32.png"
                                           VORTLE_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/e2e-artifacts")
# The executable embeds the built web interface under the same condition (src/CMakeLists.txt);
# the end-to-end tests need it and skip without it.
if(EXISTS ${CMAKE_SOURCE_DIR}/frontend/dist/index.html)
  target_compile_definitions(${tname} PRIVATE VORTLE_EMBEDS_REAL_PAGE=1)
endif()
# The end-to-end run takes longer than a unit test on a loaded machine. Its test exists only once
# gtest_discover_tests (called after this file) has run, so the longer limit is set from a file
# CTest reads after the discovered tests.
set(timeouts ${CMAKE_CURRENT_BINARY_DIR}/${tname}_timeouts.cmake)
# The soak runs long on purpose; its label shows its time in CTest's label summary. COST starts the
# longest tests first on a fresh tree, which has no timings of an earlier run to order by.
file(WRITE ${timeouts}
     "set_tests_properties(EndToEnd.ShrinksAFolderAndDecompressesItAgainInTheRealWindow PROPERTIES TIMEOUT 900 COST 20)\n"
     "set_tests_properties(Soak.TheWindowLivesThroughMinutesOfResizesTabsChannelsBadCallsAndReloads PROPERTIES TIMEOUT 900 LABELS soak COST 100)\n"
     "set_tests_properties(Soak.ClosingTheWindowInTheMiddleOfARunEndsCleanlyWithEveryFileIntact PROPERTIES TIMEOUT 600 COST 10)\n")
# A deferred call reads its variables when it runs: the path goes in as a literal.
cmake_language(EVAL CODE
  "cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES [[${timeouts}]])")
