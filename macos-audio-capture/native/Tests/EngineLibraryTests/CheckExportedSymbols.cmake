# Fails unless the library's dynamic symbol table defines exactly the engine's exported functions.
# Run with -DLIBRARY=<path to libSablewickAudioEngine.so> -DNM=<nm>.
set(expected
  aec3_create aec3_destroy aec3_feed_reference aec3_process_capture aec3_set_stream_delay_ms
  sablewick_create sablewick_destroy sablewick_free_string sablewick_get_input_devices_json
  sablewick_get_system_audio_permission_status sablewick_on_device_change sablewick_on_error
  sablewick_on_microphone_data sablewick_on_system_audio_data
  sablewick_request_system_audio_permission sablewick_set_input_device sablewick_shutdown
  sablewick_start sablewick_stop)
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(defined "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  if(name)
    list(APPEND defined ${name})
  endif()
endforeach()
list(SORT defined)
list(SORT expected)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "Exported symbols differ.\nExpected: ${expected}\nFound: ${defined}")
endif()
