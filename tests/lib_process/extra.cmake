# The stop-signal tests start vtool as a real child process.
add_dependencies(${tname} vtool)
target_compile_definitions(${tname} PRIVATE VTOOL_EXE="$<TARGET_FILE:vtool>")
