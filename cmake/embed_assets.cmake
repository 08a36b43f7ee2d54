# vortle_embed_assets(TARGET <target> DIR <folder> FUNCTION <name>)
# Compresses every file under DIR with Brotli into a generated source that defines
# `const vortle::window::AssetTable& <name>()`, and adds it to TARGET. The table is rebuilt when a
# file under DIR changes, is added or removed.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
if(NOT TARGET vortle_embed_assets_tool)
  add_executable(vortle_embed_assets_tool ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
  target_include_directories(vortle_embed_assets_tool PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vortle_embed_assets_tool PRIVATE PkgConfig::BROTLIENC)
endif()

function(vortle_embed_assets)
  cmake_parse_arguments(E "" "TARGET;DIR;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${E_DIR}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND vortle_embed_assets_tool ${E_DIR} ${out} ${E_FUNCTION}
    DEPENDS vortle_embed_assets_tool ${inputs}
    COMMENT "Embedding ${E_DIR}")
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
