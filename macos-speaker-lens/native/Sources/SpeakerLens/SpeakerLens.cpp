/*
 * Exposes the reader through plain C functions. Create puts a shared_ptr on the heap and returns
 * its address as the opaque handle; the others cast it back, and destroy deletes it. Start turns
 * each snapshot into JSON text before calling the C callback.
 */
#include "SpeakerLens/SpeakerLens.h"

#include <memory>
#include <string>
#include <utility>

#include "Foundation/UnicodeText.h"
#include "SpeakerLens/MeetSpeakerReader.h"
#include "SpeakerLens/SystemMeetingSurfaceSource.h"

namespace {

using sablewick::MeetSpeakerReader;

// The caller's context, handed back unchanged with every snapshot.
struct CallbackContext {
  void* pointer = nullptr;
};

// A handle owns one reference to its reader.
using Handle = std::shared_ptr<MeetSpeakerReader>;

// The cast is unchecked: the handle must come from create and must not have been destroyed.
Handle& reader(void* handle) { return *static_cast<Handle*>(handle); }

}  // namespace

extern "C" void* sablewick_meeting_speaker_create(void) {
  auto made = std::make_shared<MeetSpeakerReader>(
      std::make_shared<sablewick::SystemMeetingSurfaceSource>(), sablewick::MeetSnapshotParser(),
      MeetSpeakerReader::kDefaultPollInterval);
  return new Handle(std::move(made));
}

extern "C" void sablewick_meeting_speaker_destroy(void* handle) {
  auto* owned = static_cast<Handle*>(handle);
  (*owned)->stop();
  // Deleting drops one reference only, so the run is stopped explicitly first rather than left to
  // the reader's destructor.
  delete owned;
}

extern "C" void sablewick_meeting_speaker_start(
    void* handle, const char* options_json, void* context,
    sablewick_meeting_speaker_snapshot_callback callback) {
  if (options_json == nullptr) return;
  // No exception may cross into a C caller, so decoding and starting are both covered.
  try {
    auto options = sablewick::MeetingSpeakerStartOptions::decode(
        platform::UnicodeText::decodingUTF8Lossy(options_json));
    CallbackContext wrapped{context};
    // The lambda copies the callback and the context pointer, not what the pointer refers to, so
    // the caller keeps that alive until the run ends.
    reader(handle)->start(
        std::move(options), [callback, wrapped](const sablewick::MeetingSpeakerSnapshot& snapshot) {
          std::string json;
          try {
            json = sablewick::encodeJSON(snapshot);
          } catch (...) {
            return;  // an unencodable snapshot is dropped
          }
          callback(wrapped.pointer, json.c_str());
        });
  } catch (...) {
    // Options that cannot be decoded start nothing and report nothing.
  }
}

extern "C" void sablewick_meeting_speaker_stop(void* handle) {
  // This copy is a second reference, which keeps the reader alive until stop returns.
  Handle held = reader(handle);
  held->stop();
}

extern "C" double sablewick_meeting_speaker_sample_monotonic_clock_ms(void) {
  return sablewick::sampleMeetingSpeakerMonotonicClockMs();
}
