// The sablewick addon: the audio capture engine for JavaScript.
//
//   start(), stop()                      capture and device monitoring
//   getInputDevices()                    [{id, name, isDefault}]
//   setInputDevice(uid)                  the microphone to record from (first 511 bytes)
//   getSystemAudioPermissionStatus()     0
//   requestSystemAudioPermission()       a Promise of 1 (system audio can be captured) or 2
//   onMicrophoneData(callback)           Buffers of whole 882-byte frames, echo-cancelled
//   onSystemAudioData(callback)          Buffers of the machine's output
//   onDeviceChange(callback)             the device list, after each change
//   onError(callback)                    {code, message}
//
// The engine calls back on its own threads and lends what it passes, so each native callback
// copies its payload and queues it on a thread-safe function without blocking; the queues are
// unbounded. Every Node environment that loads the addon (the main thread, each worker) has an
// engine of its own, kept as the environment's instance data; its clean-up shuts down only that
// engine.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "NodeBridge/SablewickAudioEngine.h"

namespace {

// The four streams, in the order of AddonState::tsfns.
enum Stream { kMicrophone, kSystemAudio, kDevices, kError, kStreamCount };

// What one environment owns, from module registration to its clean-up; afterwards the
// environment has no state and every function does nothing.
struct AddonState {
  napi_env env = nullptr;
  SablewickEngine* handle = nullptr;
  napi_threadsafe_function tsfns[kStreamCount] = {};
};

// Queue items, allocated on engine threads and freed by the JavaScript-side callbacks.
struct AudioItem {
  uint8_t* bytes;
  int64_t count;
};
struct DevicesItem {
  char* json;
};
struct ErrorItem {
  char* code;
  char* message;
};
struct PermissionItem {
  int32_t status;
};

// One permission request: its promise and its own thread-safe function.
struct PermissionRequest {
  napi_deferred deferred = nullptr;
  napi_threadsafe_function tsfn = nullptr;
};

AddonState* stateOf(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<AddonState*>(data);
}

napi_value undefinedValue(napi_env env) {
  napi_value value;
  napi_get_undefined(env, &value);
  return value;
}

// The global object's JSON.parse of `text`; false (with no exception left pending) on failure.
bool parseJSON(napi_env env, const char* text, napi_value* result) {
  napi_value global, json, parse, string;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "parse", &parse) != napi_ok ||
      napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &string) != napi_ok) {
    return false;
  }
  if (napi_call_function(env, json, parse, 1, &string, result) == napi_ok) return true;
  napi_value ignored;
  napi_get_and_clear_last_exception(env, &ignored);
  return false;
}

// Calls `callback` with the global object as receiver; its result is ignored.
void callWithGlobal(napi_env env, napi_value callback, napi_value argument) {
  napi_value global;
  napi_get_global(env, &global);
  napi_call_function(env, global, callback, 1, &argument, nullptr);
}

// Queues `item` without blocking; the caller frees it when that fails.
bool enqueue(void* context, void* item) {
  auto tsfn = static_cast<napi_threadsafe_function>(context);
  return napi_call_threadsafe_function(tsfn, item, napi_tsfn_nonblocking) == napi_ok;
}

// ---- Engine threads: copy and queue -------------------------------------------------------

void native_audio_callback(void* context, const uint8_t* bytes, int64_t count) {
  if (context == nullptr || bytes == nullptr || count <= 0) return;
  auto* item = static_cast<AudioItem*>(malloc(sizeof(AudioItem)));
  auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(count)));
  if (item == nullptr || copy == nullptr) {
    free(item);
    free(copy);
    return;
  }
  memcpy(copy, bytes, static_cast<size_t>(count));
  *item = {copy, count};
  if (!enqueue(context, item)) {
    free(copy);
    free(item);
  }
}

void native_devices_callback(void* context, const char* json) {
  if (context == nullptr || json == nullptr) return;
  auto* item = static_cast<DevicesItem*>(malloc(sizeof(DevicesItem)));
  char* copy = strdup(json);
  if (item == nullptr || copy == nullptr) {
    free(item);
    free(copy);
    return;
  }
  item->json = copy;
  if (!enqueue(context, item)) {
    free(copy);
    free(item);
  }
}

void native_error_callback(void* context, const char* code, const char* message) {
  if (context == nullptr) return;
  auto* item = static_cast<ErrorItem*>(malloc(sizeof(ErrorItem)));
  char* codeCopy = strdup(code != nullptr ? code : "UNKNOWN");
  char* messageCopy = strdup(message != nullptr ? message : "");
  if (item == nullptr || codeCopy == nullptr || messageCopy == nullptr) {
    free(codeCopy);
    free(messageCopy);
    free(item);
    return;
  }
  *item = {codeCopy, messageCopy};
  if (!enqueue(context, item)) {
    free(codeCopy);
    free(messageCopy);
    free(item);
  }
}

void native_permission_callback(void* context, int32_t status) {
  auto* request = static_cast<PermissionRequest*>(context);
  if (request == nullptr || request->tsfn == nullptr) return;
  auto* item = static_cast<PermissionItem*>(malloc(sizeof(PermissionItem)));
  if (item == nullptr) return;
  item->status = status;
  if (napi_call_threadsafe_function(request->tsfn, item, napi_tsfn_nonblocking) != napi_ok) {
    free(item);
  }
}

// ---- JavaScript thread: turn items into values and call ------------------------------------
// Without an environment the function is being torn down: only free.

void js_audio_callback(napi_env env, napi_value callback, void*, void* data) {
  auto* item = static_cast<AudioItem*>(data);
  if (item == nullptr) return;
  napi_value buffer;
  if (env != nullptr && napi_create_buffer_copy(env, static_cast<size_t>(item->count), item->bytes,
                                                nullptr, &buffer) == napi_ok) {
    callWithGlobal(env, callback, buffer);
  }
  free(item->bytes);
  free(item);
}

void js_devices_callback(napi_env env, napi_value callback, void*, void* data) {
  auto* item = static_cast<DevicesItem*>(data);
  if (item == nullptr) return;
  napi_value devices;
  if (env != nullptr && parseJSON(env, item->json, &devices)) {
    callWithGlobal(env, callback, devices);
  }
  free(item->json);
  free(item);
}

void js_error_callback(napi_env env, napi_value callback, void*, void* data) {
  auto* item = static_cast<ErrorItem*>(data);
  if (item == nullptr) return;
  if (env != nullptr) {
    napi_value error, code, message;
    napi_create_object(env, &error);
    napi_create_string_utf8(env, item->code, NAPI_AUTO_LENGTH, &code);
    napi_create_string_utf8(env, item->message, NAPI_AUTO_LENGTH, &message);
    napi_set_named_property(env, error, "code", code);
    napi_set_named_property(env, error, "message", message);
    callWithGlobal(env, callback, error);
  }
  free(item->code);
  free(item->message);
  free(item);
}

void js_permission_callback(napi_env env, napi_value, void* context, void* data) {
  auto* request = static_cast<PermissionRequest*>(context);
  int32_t status = 0;
  if (data != nullptr) {
    status = static_cast<PermissionItem*>(data)->status;
    free(data);
  }
  if (request == nullptr) return;
  if (env != nullptr) {
    napi_value value;
    napi_create_int32(env, status, &value);
    napi_resolve_deferred(env, request->deferred, value);
    napi_release_threadsafe_function(request->tsfn, napi_tsfn_release);
  }
  delete request;
}

// ---- The JavaScript functions -------------------------------------------------------------

napi_value napi_start(napi_env env, napi_callback_info) {
  if (AddonState* state = stateOf(env)) sablewick_start(state->handle);
  return undefinedValue(env);
}

napi_value napi_stop_fn(napi_env env, napi_callback_info) {
  if (AddonState* state = stateOf(env)) sablewick_stop(state->handle);
  return undefinedValue(env);
}

napi_value napi_get_input_devices(napi_env env, napi_callback_info) {
  napi_value devices;
  AddonState* state = stateOf(env);
  char* json = state != nullptr ? sablewick_get_input_devices_json(state->handle) : nullptr;
  if (json != nullptr) {
    bool parsed = parseJSON(env, json, &devices);
    sablewick_free_string(json);
    if (parsed) return devices;
  }
  napi_create_array(env, &devices);
  return devices;
}

napi_value napi_set_input_device(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value uid;
  napi_get_cb_info(env, info, &argc, &uid, nullptr, nullptr);
  AddonState* state = stateOf(env);
  if (state == nullptr || argc < 1) return undefinedValue(env);
  // A device UID is cut to 511 bytes. Anything but a string is not a UID and changes nothing.
  char buffer[512] = {};
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, uid, buffer, sizeof buffer, &copied) != napi_ok) {
    return undefinedValue(env);
  }
  sablewick_set_input_device(state->handle, buffer);
  return undefinedValue(env);
}

napi_value napi_get_system_audio_permission_status(napi_env env, napi_callback_info) {
  napi_value status;
  napi_create_int32(env, sablewick_get_system_audio_permission_status(), &status);
  return status;
}

napi_value noop(napi_env env, napi_callback_info) { return undefinedValue(env); }

napi_value napi_request_system_audio_permission(napi_env env, napi_callback_info) {
  auto* request = new (std::nothrow) PermissionRequest;
  if (request == nullptr) {
    napi_throw_error(env, nullptr, "Failed to allocate permission request context");
    return nullptr;
  }
  napi_value promise, function, name;
  napi_create_promise(env, &request->deferred, &promise);
  napi_create_function(env, "noop", NAPI_AUTO_LENGTH, noop, nullptr, &function);
  napi_create_string_utf8(env, "sablewick_system_audio_permission", NAPI_AUTO_LENGTH, &name);
  napi_create_threadsafe_function(env, function, nullptr, name, 0, 1, nullptr, nullptr, request,
                                  js_permission_callback, &request->tsfn);
  // The probe runs here and calls back before it returns; the promise settles on a later turn.
  sablewick_request_system_audio_permission(request, native_permission_callback);
  return promise;
}

// Replaces one stream's thread-safe function. The engine takes its callback lock for the
// registration, so once it returns no engine thread is inside a call for the old one.
template <typename Callback>
napi_value registerCallback(napi_env env, napi_callback_info info, Stream stream,
                            const char* resourceName, napi_threadsafe_function_call_js callJS,
                            void (*registration)(SablewickEngine*, void*, Callback),
                            Callback nativeCallback) {
  size_t argc = 1;
  napi_value function;
  napi_get_cb_info(env, info, &argc, &function, nullptr, nullptr);
  AddonState* state = stateOf(env);
  if (state == nullptr || argc < 1) return undefinedValue(env);

  napi_threadsafe_function previous = state->tsfns[stream];
  napi_value name;
  napi_create_string_utf8(env, resourceName, NAPI_AUTO_LENGTH, &name);
  // Not a function: the stream is left without a callback and its data is dropped.
  if (napi_create_threadsafe_function(env, function, nullptr, name, 0, 1, nullptr, nullptr,
                                      nullptr, callJS, &state->tsfns[stream]) != napi_ok) {
    state->tsfns[stream] = nullptr;
  }
  registration(state->handle, state->tsfns[stream], nativeCallback);
  if (previous != nullptr) napi_release_threadsafe_function(previous, napi_tsfn_release);
  return undefinedValue(env);
}

napi_value napi_on_microphone_data(napi_env env, napi_callback_info info) {
  return registerCallback<SablewickDataCallback>(env, info, kMicrophone, "sablewick_mic",
                                                 js_audio_callback, sablewick_on_microphone_data,
                                                 native_audio_callback);
}

napi_value napi_on_system_audio_data(napi_env env, napi_callback_info info) {
  return registerCallback<SablewickDataCallback>(env, info, kSystemAudio, "sablewick_sys",
                                                 js_audio_callback, sablewick_on_system_audio_data,
                                                 native_audio_callback);
}

napi_value napi_on_device_change(napi_env env, napi_callback_info info) {
  return registerCallback<SablewickDeviceCallback>(env, info, kDevices, "sablewick_devices",
                                                   js_devices_callback, sablewick_on_device_change,
                                                   native_devices_callback);
}

napi_value napi_on_error(napi_env env, napi_callback_info info) {
  return registerCallback<SablewickErrorCallback>(env, info, kError, "sablewick_error",
                                                  js_error_callback, sablewick_on_error,
                                                  native_error_callback);
}

// The environment is going away: its engine stops for good and no stream calls back again.
void env_cleanup(void* argument) {
  auto* state = static_cast<AddonState*>(argument);
  sablewick_shutdown(state->handle);
  for (napi_threadsafe_function& tsfn : state->tsfns) {
    if (tsfn != nullptr) napi_release_threadsafe_function(tsfn, napi_tsfn_release);
    tsfn = nullptr;
  }
  // The engine belongs to this environment alone, so it goes with it.
  sablewick_destroy(state->handle);
  napi_set_instance_data(state->env, nullptr, nullptr, nullptr);
  delete state;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  auto* state = new AddonState{env, sablewick_create(), {}};
  napi_set_instance_data(env, state, nullptr, nullptr);
  napi_add_env_cleanup_hook(env, env_cleanup, state);

  auto method = [](const char* name, napi_callback function) {
    return napi_property_descriptor{name,    nullptr, function,     nullptr,
                                    nullptr, nullptr, napi_default, nullptr};
  };
  const napi_property_descriptor properties[] = {
      method("start", napi_start),
      method("stop", napi_stop_fn),
      method("getInputDevices", napi_get_input_devices),
      method("setInputDevice", napi_set_input_device),
      method("getSystemAudioPermissionStatus", napi_get_system_audio_permission_status),
      method("requestSystemAudioPermission", napi_request_system_audio_permission),
      method("onMicrophoneData", napi_on_microphone_data),
      method("onSystemAudioData", napi_on_system_audio_data),
      method("onDeviceChange", napi_on_device_change),
      method("onError", napi_on_error),
  };
  napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
  return exports;
}

}  // extern "C"
