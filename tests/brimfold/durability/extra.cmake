# A processing run is started as users start it: vtool as a child process.
add_dependencies(${tname} vtool)
target_compile_definitions(${tname} PRIVATE VTOOL_EXE="$<TARGET_FILE:vtool>")
