# Fails unless the shared object LIBRARY defines exactly the dynamic symbols in EXPECTED.
# Run with cmake -DNM=<nm> -DLIBRARY=<path> "-DEXPECTED=<symbol;...>" -P CheckExports.cmake.
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${LIBRARY}
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
list(SORT symbols)
list(SORT EXPECTED)
if(NOT symbols STREQUAL EXPECTED)
  message(FATAL_ERROR "exported: ${symbols}\nexpected: ${EXPECTED}")
endif()
