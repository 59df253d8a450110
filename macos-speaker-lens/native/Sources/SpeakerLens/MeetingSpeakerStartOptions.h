// MeetingSpeakerStartOptions is what one start of the reader works with, decoded from the
// start-options JSON the caller hands to the library:
//
//   {"recordingSessionId":"…","readerInstanceId":"…","enabledTargets":[{"adapter":"zoom",
//    "sourceBundleId":"…","engineBundleId":"…","acceptedEngineVersions":["6.4.0"]}]}
//
// Every key is required and every value must have exactly that JSON type (null never stands in
// for a value); members the record does not know are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SpeakerLens/MeetingSpeakerTarget.h"

namespace sablewick {

struct MeetingSpeakerStartOptions {
  // Opaque to the reader; copied into every snapshot.
  std::string recordingSessionId;
  std::string readerInstanceId;
  // In the caller's order, which decides resolution order and the header of a blind snapshot.
  std::vector<MeetingSpeakerTarget> enabledTargets;

  friend bool operator==(const MeetingSpeakerStartOptions&,
                         const MeetingSpeakerStartOptions&) = default;

  // Decodes the start-options JSON as a whole. Throws MeetingSpeakerDecodingError when the text
  // is not JSON, its top level is not an object, a key is missing, a value has another JSON
  // type, or an adapter text is not one of the three raw values.
  static MeetingSpeakerStartOptions decode(std::string_view json);
};

}  // namespace sablewick
