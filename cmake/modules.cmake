# One static library per source folder: every .cpp of the folder, include root src/.
function(vortle_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# Every module library, for the executables, tests and benchmarks.
set(VORTLE_ALL_LIBS "" CACHE INTERNAL "")
macro(vortle_register lib)
  set(VORTLE_ALL_LIBS ${VORTLE_ALL_LIBS} ${lib} CACHE INTERNAL "")
endmacro()
