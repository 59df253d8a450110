/* The engine library's C interface: capture of the microphone, echo-cancelled against the
 * machine's own output, and of that output on its own; the input device list and its changes;
 * the system-audio permission probe. The echo canceller's own functions are in AEC/AEC3Wrapper.h.
 *
 * A handle stands for one engine. Start and stop return at once; their work runs in call order on
 * the engine's own serial executor, so a stop always wins over an earlier start. Data flows to
 * the callbacks only between start and stop, and never after shutdown. No function reports an
 * error: a failure is a NULL result, a callback that is not called, a permission status or an
 * error event ("SYSTEM_AUDIO_FAILED" with a message).
 *
 * Callbacks run on the engine's threads, one at a time, under the engine's callback lock, which
 * every sablewick_on_* and sablewick_shutdown also takes: once one of those has returned, the
 * replaced or cleared callback is not running and is never called again. A callback must return
 * quickly and must not call sablewick_start, sablewick_stop, sablewick_shutdown or any
 * sablewick_on_*. Every pointer a callback receives is lent for the length of the call. */
#ifndef SABLEWICK_AUDIO_ENGINE_H
#define SABLEWICK_AUDIO_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SablewickEngine SablewickEngine;

/* Audio: 44,100 Hz mono signed 16-bit little-endian samples. Microphone chunks are whole numbers
 * of 882-byte frames; a system-audio chunk may have 0 bytes. */
typedef void (*SablewickDataCallback)(void* context, const uint8_t* bytes, int64_t count);
/* The input device list: a compact JSON array of {"id","name","isDefault"}. */
typedef void (*SablewickDeviceCallback)(void* context, const char* json);
typedef void (*SablewickErrorCallback)(void* context, const char* code, const char* message);
/* 1: a probe capture of the system audio started; 2: it did not, or the system has no taps. */
typedef void (*SablewickPermissionCallback)(void* context, int32_t status);

/* A new engine, with one reference for the caller. */
__attribute__((visibility("default"))) SablewickEngine* sablewick_create(void);
/* Stops capture and gives the caller's reference back. */
__attribute__((visibility("default"))) void sablewick_destroy(SablewickEngine* engine);
/* Starts device monitoring now and capture on the executor. Ignored after shutdown. */
__attribute__((visibility("default"))) void sablewick_start(SablewickEngine* engine);
/* Ends device monitoring and delivery now, and capture on the executor. */
__attribute__((visibility("default"))) void sablewick_stop(SablewickEngine* engine);
/* Stops for good and clears every callback. */
__attribute__((visibility("default"))) void sablewick_shutdown(SablewickEngine* engine);
/* The input device list, allocated with malloc and owned by the caller (release it with
 * sablewick_free_string); NULL when it cannot be written. */
__attribute__((visibility("default"))) char* sablewick_get_input_devices_json(
    SablewickEngine* engine);
/* free() of a text from sablewick_get_input_devices_json; NULL is ignored. */
__attribute__((visibility("default"))) void sablewick_free_string(char* text);
/* Records from the device with this UID (not NULL); an unknown UID records the default input. */
__attribute__((visibility("default"))) void sablewick_set_input_device(SablewickEngine* engine,
                                                                       const char* uid);
/* Each replaces the stream's callback; `callback` must not be NULL, `context` may be. */
__attribute__((visibility("default"))) void sablewick_on_microphone_data(
    SablewickEngine* engine, void* context, SablewickDataCallback callback);
__attribute__((visibility("default"))) void sablewick_on_system_audio_data(
    SablewickEngine* engine, void* context, SablewickDataCallback callback);
__attribute__((visibility("default"))) void sablewick_on_device_change(
    SablewickEngine* engine, void* context, SablewickDeviceCallback callback);
__attribute__((visibility("default"))) void sablewick_on_error(SablewickEngine* engine,
                                                               void* context,
                                                               SablewickErrorCallback callback);
/* Always 0. */
__attribute__((visibility("default"))) int32_t sablewick_get_system_audio_permission_status(void);
/* Probes system-audio capture and calls `callback` once with 1 or 2 before returning. */
__attribute__((visibility("default"))) void sablewick_request_system_audio_permission(
    void* context, SablewickPermissionCallback callback);

#ifdef __cplusplus
}
#endif

#endif
