# vortle_embed_icon(TARGET <target> PNG <32x32 png>)
# Decodes the PNG into the window's default icon table (raw RGBA, see
# src/main/window/window_icon.h) in a generated source added to TARGET.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
if(NOT TARGET vortle_embed_icon_tool)
  add_executable(vortle_embed_icon_tool ${CMAKE_SOURCE_DIR}/cmake/embed_icon.cpp)
  target_include_directories(vortle_embed_icon_tool PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vortle_embed_icon_tool PRIVATE PkgConfig::LIBPNG)
endif()

function(vortle_embed_icon)
  cmake_parse_arguments(E "" "TARGET;PNG" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_window_icon.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND vortle_embed_icon_tool ${E_PNG} ${out}
    DEPENDS vortle_embed_icon_tool ${E_PNG}
    COMMENT "Embedding the window icon ${E_PNG}")
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
