# The helper's units as the repository ships them, and the program they start.
add_dependencies(${tname} vortle)
target_compile_definitions(${tname} PRIVATE VORTLE_EXE="$<TARGET_FILE:vortle>"
                                           VORTLE_UNITS_DIR="${CMAKE_SOURCE_DIR}/dist/systemd")
