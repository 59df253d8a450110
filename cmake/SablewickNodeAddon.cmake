# sablewick_add_node_addon(<name> SOURCES <files...> LIBRARY <shared library target>)
# A Node-API module <name>.node, written beside LIBRARY, which it finds through an $ORIGIN run
# path, so the pair can be moved together. The napi_* functions come from the node process that
# loads it, hence no --no-undefined; only the two registration symbols are exported.
function(sablewick_add_node_addon name)
  cmake_parse_arguments(ARG "" "LIBRARY" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE NodeAPI ${ARG_LIBRARY})
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:${ARG_LIBRARY}>
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/NodeAddon.map)
  set_property(TARGET ${name} APPEND PROPERTY
               LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/NodeAddon.map)
  add_test(NAME ${name}Exports
           COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:${name}>
                   "-DEXPECTED=napi_register_module_v1;node_api_module_get_api_version_v1"
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
  set_tests_properties(${name}Exports PROPERTIES LABELS process)
endfunction()

# sablewick_add_node_test(<test name> ADDON <addon target> FILES <test files...>)
# Runs the files with `node --test`; the tests find the addon through SABLEWICK_ADDON.
# In an address-sanitised build the runtime must come first in node's library list, so node
# tests preload it (node itself leaks by design, hence no leak check).
if(SABLEWICK_SANITIZE MATCHES "address")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_sablewick_asan_name libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  else()
    set(_sablewick_asan_name libasan.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_sablewick_asan_name}
                  OUTPUT_VARIABLE SABLEWICK_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${SABLEWICK_ASAN_RUNTIME}" OR NOT EXISTS "${SABLEWICK_ASAN_RUNTIME}")
    message(FATAL_ERROR "cannot find the address sanitizer runtime ${_sablewick_asan_name}")
  endif()
endif()

function(sablewick_add_node_test name)
  cmake_parse_arguments(ARG "" "ADDON" "FILES" ${ARGN})
  add_test(NAME ${name} COMMAND ${NODE_EXECUTABLE} --test ${ARG_FILES}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(environment "SABLEWICK_ADDON=$<TARGET_FILE:${ARG_ADDON}>")
  if(SABLEWICK_ASAN_RUNTIME)
    list(APPEND environment "LD_PRELOAD=${SABLEWICK_ASAN_RUNTIME}" "ASAN_OPTIONS=detect_leaks=0")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS node ENVIRONMENT "${environment}")
endfunction()
