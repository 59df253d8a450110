# Fails unless the shared library LIBRARY defines exactly the five reader functions as dynamic
# symbols. Run with cmake -DNM=<nm> -DLIBRARY=<path> -P CheckExports.cmake.
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${LIBRARY}
                OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n$" "" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")
list(SORT symbols)
set(expected
  sablewick_meeting_speaker_create
  sablewick_meeting_speaker_destroy
  sablewick_meeting_speaker_sample_monotonic_clock_ms
  sablewick_meeting_speaker_start
  sablewick_meeting_speaker_stop)
if(NOT symbols STREQUAL expected)
  message(FATAL_ERROR "exported: ${symbols}\nexpected: ${expected}")
endif()
