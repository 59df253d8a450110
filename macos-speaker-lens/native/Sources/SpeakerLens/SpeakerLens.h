/* SpeakerLens.h: the C interface of libSpeakerLens, the meeting speaker reader.
 *
 * Life cycle: sablewick_meeting_speaker_create() makes a reader and hands the caller its one
 * reference; sablewick_meeting_speaker_start() starts it with start-options JSON and a snapshot
 * callback; sablewick_meeting_speaker_stop() ends the run; sablewick_meeting_speaker_destroy()
 * stops the reader and gives the caller's reference back. No function reports an error: options
 * that cannot be decoded start nothing.
 *
 * Threading: every function may be called from any thread. The callback runs on the reader's own
 * queue, never twice at once, and receives the caller's context and one snapshot's JSON text,
 * lent for the call only. It must not stop or destroy its own reader. Once stop or destroy has
 * returned, that run's callback is not called again and its context is no longer used.
 */
#ifndef SABLEWICK_SPEAKER_LENS_H
#define SABLEWICK_SPEAKER_LENS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*sablewick_meeting_speaker_snapshot_callback)(void* context, const char* json);

/* A new, stopped reader; never null. */
__attribute__((visibility("default"))) void* sablewick_meeting_speaker_create(void);
/* Stops the reader and releases the caller's reference; the handle is gone afterwards. */
__attribute__((visibility("default"))) void sablewick_meeting_speaker_destroy(void* handle);
/* Decodes `options_json` (NUL-terminated UTF-8; null or undecodable starts nothing) and starts
 * the reader with `callback`, which must not be null then. Ignored while the reader runs. */
__attribute__((visibility("default"))) void sablewick_meeting_speaker_start(
    void* handle, const char* options_json, void* context,
    sablewick_meeting_speaker_snapshot_callback callback);
/* Ends the run and waits for a callback in progress. Does nothing when not running. */
__attribute__((visibility("default"))) void sablewick_meeting_speaker_stop(void* handle);
/* Milliseconds of the clock that stamps "observedAtMonotonicMs". */
__attribute__((visibility("default"))) double sablewick_meeting_speaker_sample_monotonic_clock_ms(
    void);

#ifdef __cplusplus
}
#endif

#endif
