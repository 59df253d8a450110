# sablewick_add_gtest(<target> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
# One GoogleTest executable registered with CTest as one test, so ctest -j spreads the
# executables over the cores without running each binary at build time to list its cases.
find_package(GTest REQUIRED)
include(CMakeParseArguments)

function(sablewick_add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  set_tests_properties(${target} PROPERTIES LABELS "${labels}")
  if(SABLEWICK_SANITIZE MATCHES "thread")
    set_tests_properties(${target} PROPERTIES ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=string_append: suppressions=${PROJECT_SOURCE_DIR}/cmake/ThreadSanitizerSuppressions.txt")
  endif()
endfunction()
