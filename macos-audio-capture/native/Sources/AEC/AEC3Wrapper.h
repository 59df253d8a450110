/* The echo canceller's C interface, exported by the engine library with plain names. Each
 * instance owns one audio processing instance and cuts the 16-bit samples it is given into
 * 10 ms frames (sample rate / 100 samples), converting to floats and back.
 *
 * Life cycle: aec3_create, then for each 10 ms of audio aec3_feed_reference with what the
 * machine played, aec3_set_stream_delay_ms and aec3_process_capture with the microphone's
 * samples; finally aec3_destroy. Feed, delay and process calls on one instance may come from
 * different threads (each holds the instance's mutex); aec3_destroy must not overlap any of them.
 * No function reports an error: NULL instances, NULL samples and counts below 1 are ignored. */
#ifndef SABLEWICK_AEC_AEC3_WRAPPER_H
#define SABLEWICK_AEC_AEC3_WRAPPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Passed by value as one 8-byte argument. */
typedef struct AEC3Config {
  int32_t sample_rate; /* Hz */
  int32_t channels;
} AEC3Config;

typedef struct AEC3Instance AEC3Instance;

/* A new instance with the echo canceller on and noise suppression at `ns_level` (below 1 off,
 * 1 low, 2 moderate, 3 and above high), or NULL when it cannot be made. Only one channel is
 * framed, so any other channel count gives NULL, as does a rate below 100 Hz. */
__attribute__((visibility("default"))) AEC3Instance* aec3_create(AEC3Config config,
                                                                 int32_t ns_level);
/* Frees the instance. NULL is ignored. */
__attribute__((visibility("default"))) void aec3_destroy(AEC3Instance* instance);
/* Buffers `count` reference samples and analyses every whole frame they complete. */
__attribute__((visibility("default"))) void aec3_feed_reference(AEC3Instance* instance,
                                                                const int16_t* samples,
                                                                int32_t count);
/* Sets the delay for the next processed frames, in milliseconds. */
__attribute__((visibility("default"))) void aec3_set_stream_delay_ms(AEC3Instance* instance,
                                                                     int32_t delay_ms);
/* Buffers `count` microphone samples, processes every whole frame they complete and overwrites
 * `samples` with the processed output: whole frames only, so output lags by the partial frame
 * held back and a shortfall at the end is filled with zeros; output beyond `count` is dropped.
 * One frame per call returns exactly that frame, processed. */
__attribute__((visibility("default"))) void aec3_process_capture(AEC3Instance* instance,
                                                                 int16_t* samples, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
