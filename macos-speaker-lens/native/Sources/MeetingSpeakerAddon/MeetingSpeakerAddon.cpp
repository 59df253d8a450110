// The sablewick-meeting-speaker addon: the meeting speaker reader for JavaScript.
//
//   start(options, callback)  serialises `options` with JSON.stringify and starts a fresh run of
//                             the reader; every snapshot reaches `callback` as a parsed object
//   stop()                    ends the run
//   sampleMonotonicClockMs()  the clock of the snapshots' "observedAtMonotonicMs"
//
// Snapshots cross from the reader's queue to the JavaScript thread through a thread-safe function
// that holds one of them: a snapshot that finds it full is dropped, so a busy JavaScript thread
// is never more than one snapshot behind.
//
// Every Node environment that loads the addon (the main thread, each worker) gets a reader of its
// own, kept as the environment's instance data, so one environment can neither stop nor replace
// another's run, and each one's clean-up ends only its own reader.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdlib>
#include <cstring>

#include "SpeakerLens/SpeakerLens.h"

namespace {

// What one environment owns, from module registration to its clean-up; afterwards the
// environment has no state and start() throws as if there were no reader.
struct AddonState {
  napi_env env = nullptr;
  void* handle = nullptr;
  napi_threadsafe_function snapshotTsfn = nullptr;
};

AddonState* stateOf(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<AddonState*>(data);
}

void releaseSnapshotTsfn(AddonState& state) {
  if (state.snapshotTsfn == nullptr) return;
  napi_release_threadsafe_function(state.snapshotTsfn, napi_tsfn_release);
  state.snapshotTsfn = nullptr;
}

// The global object's JSON and one of its functions.
bool jsonFunction(napi_env env, const char* name, napi_value* json, napi_value* function) {
  napi_value global;
  return napi_get_global(env, &global) == napi_ok &&
         napi_get_named_property(env, global, "JSON", json) == napi_ok &&
         napi_get_named_property(env, *json, name, function) == napi_ok;
}

// Runs on the reader's queue while the reader holds its delivery lock: copy and queue, never
// block. `context` is the run's thread-safe function.
void native_snapshot(void* context, const char* json) {
  if (context == nullptr || json == nullptr) return;
  char* copy = strdup(json);
  if (copy == nullptr) return;
  auto tsfn = static_cast<napi_threadsafe_function>(context);
  if (napi_call_threadsafe_function(tsfn, copy, napi_tsfn_nonblocking) != napi_ok) free(copy);
}

void js_snapshot(napi_env env, napi_value callback, void*, void* data) {
  if (data == nullptr) return;
  char* text = static_cast<char*>(data);
  if (env != nullptr) {
    napi_value json, parse, string, parsed, global;
    if (jsonFunction(env, "parse", &json, &parse) &&
        napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &string) == napi_ok) {
      if (napi_call_function(env, json, parse, 1, &string, &parsed) == napi_ok) {
        napi_get_global(env, &global);
        napi_call_function(env, global, callback, 1, &parsed, nullptr);
      } else {
        // A snapshot that does not parse is skipped, not raised on the event loop.
        napi_value ignored;
        napi_get_and_clear_last_exception(env, &ignored);
      }
    }
  }
  free(text);
}

napi_value undefinedValue(napi_env env) {
  napi_value value;
  napi_get_undefined(env, &value);
  return value;
}

napi_value start(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  AddonState* state = stateOf(env);
  if (state == nullptr || argc != 2) {
    napi_throw_type_error(env, nullptr, "start requires options and a callback");
    return nullptr;
  }
  napi_valuetype callbackType;
  if (napi_typeof(env, argv[1], &callbackType) != napi_ok || callbackType != napi_function) {
    napi_throw_type_error(env, nullptr, "start second argument must be a callback");
    return nullptr;
  }

  napi_value json, stringify, text;
  napi_valuetype textType;
  // When stringify itself threw, its exception is pending and this TypeError is not raised.
  if (!jsonFunction(env, "stringify", &json, &stringify) ||
      napi_call_function(env, json, stringify, 1, &argv[0], &text) != napi_ok ||
      napi_typeof(env, text, &textType) != napi_ok || textType != napi_string) {
    napi_throw_type_error(env, nullptr, "start options must be JSON serializable");
    return nullptr;
  }
  size_t length = 0;
  napi_get_value_string_utf8(env, text, nullptr, 0, &length);
  char* options = static_cast<char*>(malloc(length + 1));
  if (options == nullptr) {
    napi_throw_error(env, nullptr, "failed to allocate start options");
    return nullptr;
  }
  napi_get_value_string_utf8(env, text, options, length + 1, &length);

  // Every start is a fresh run: the reader is stopped before its old function is released.
  sablewick_meeting_speaker_stop(state->handle);
  releaseSnapshotTsfn(*state);

  napi_value name;
  napi_create_string_utf8(env, "sablewick_meet_snapshot", NAPI_AUTO_LENGTH, &name);
  if (napi_create_threadsafe_function(env, argv[1], nullptr, name, 1, 1, nullptr, nullptr, nullptr,
                                      js_snapshot, &state->snapshotTsfn) != napi_ok) {
    state->snapshotTsfn = nullptr;
    free(options);
    napi_throw_error(env, nullptr, "failed to create snapshot callback");
    return nullptr;
  }
  sablewick_meeting_speaker_start(state->handle, options, state->snapshotTsfn, native_snapshot);
  free(options);
  return undefinedValue(env);
}

napi_value stop(napi_env env, napi_callback_info) {
  AddonState* state = stateOf(env);
  if (state != nullptr) {
    sablewick_meeting_speaker_stop(state->handle);
    releaseSnapshotTsfn(*state);
  }
  return undefinedValue(env);
}

napi_value sample_monotonic_clock_ms(napi_env env, napi_callback_info) {
  napi_value result;
  napi_create_double(env, sablewick_meeting_speaker_sample_monotonic_clock_ms(), &result);
  return result;
}

// The environment is going away: end its reader and drop the state, so nothing reaches either.
void cleanup(void* argument) {
  auto* state = static_cast<AddonState*>(argument);
  sablewick_meeting_speaker_stop(state->handle);
  releaseSnapshotTsfn(*state);
  sablewick_meeting_speaker_destroy(state->handle);
  napi_set_instance_data(state->env, nullptr, nullptr, nullptr);
  delete state;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  auto* state = new AddonState{env, sablewick_meeting_speaker_create(), nullptr};
  napi_set_instance_data(env, state, nullptr, nullptr);
  napi_add_env_cleanup_hook(env, cleanup, state);

  const napi_property_descriptor properties[] = {
      {"start", nullptr, start, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"stop", nullptr, stop, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"sampleMonotonicClockMs", nullptr, sample_monotonic_clock_ms, nullptr, nullptr, nullptr,
       napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
  return exports;
}

}  // extern "C"
