# One static library per module: every .cpp of its folders, include root src/.
function(vortle_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS" ${ARGN})
  set(srcs "")
  foreach(dir ${M_DIRS})
    file(GLOB more CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND srcs ${more})
  endforeach()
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

# Code that only drives the libraries (tests, benchmarks, vtool) needs line tables, not full debug
# information or the product's optimisation: this halves its compile time. The libraries it calls
# keep the build type's flags.
function(vortle_driver_flags target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O1 -g1)
  endif()
endfunction()
