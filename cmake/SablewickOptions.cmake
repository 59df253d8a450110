# Compiler flags shared by every target.
option(SABLEWICK_WERROR "Treat warnings as errors" OFF)
set(SABLEWICK_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
if(SABLEWICK_WERROR)
  add_compile_options(-Werror)
endif()
# Never -ffast-math: several results are fixed to the single-precision bit.
add_compile_options(-fno-fast-math)

if(SABLEWICK_SANITIZE)
  add_compile_options(-fsanitize=${SABLEWICK_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${SABLEWICK_SANITIZE})
endif()

# Fuzz targets: a separate build directory configured with clang, where every target carries
# libFuzzer's coverage instrumentation and the fuzzers link its driver.
option(SABLEWICK_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(SABLEWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SABLEWICK_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
