# The update tests compare with the version this build was configured with, and configure a build
# of their own from the same source tree.
target_compile_definitions(${tname} PRIVATE VORTLE_CONFIGURED_VERSION="${VORTLE_VERSION}"
                                            VORTLE_SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
                                            VORTLE_CMAKE="${CMAKE_COMMAND}")
