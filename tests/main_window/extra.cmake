# The window tests: their own page embedded only here, the window module, and the executable for
# the tests that start it as a process.
vortle_embed_assets(TARGET ${tname} DIR ${d}/page FUNCTION vortle_test_assets)
target_link_libraries(${tname} PRIVATE vortle_window)
add_dependencies(${tname} vortle)
target_compile_definitions(${tname} PRIVATE VORTLE_EXE="$<TARGET_FILE:vortle>"
                                           VORTLE_TEST_PAGE_DIR="${d}/page")
