// MeetingSpeakerSnapshot is the record behind one Meeting speaker snapshot, the JSON object the
// reader delivers once per poll: a header naming the surface, the identifiers that tell runs,
// meetings, clock epochs and snapshots apart, and the roster or a blind reason or both.
//
// encodeJSON writes it as compact UTF-8 JSON with its members in the order of the fields below,
// every "/" escaped as "\/", and absent optional values (and a false rosterIncomplete) omitted:
//
//   {"protocolVersion":2,"adapter":"zoom","sourceBundleId":"us.zoom.xos",…,"sequence":1,
//    "observedAtMonotonicMs":1234.5,"participants":[{"participantKey":"name:ada",
//    "displayName":"Ada","active":true,"isSelf":false,"audioMuted":false}]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SpeakerLens/MeetingSpeakerAdapter.h"
#include "SpeakerLens/MeetingSpeakerParticipant.h"

namespace sablewick {

struct MeetingSpeakerSnapshot {
  static constexpr int kProtocolVersion = 2;

  int protocolVersion = kProtocolVersion;
  // The header: the chosen surface, else the first enabled target.
  MeetingSpeakerAdapter adapter = MeetingSpeakerAdapter::meetChromium;
  std::string sourceBundleId;
  std::string engineBundleId;
  std::string engineVersion;
  // From the start options.
  std::string recordingSessionId;
  std::string readerInstanceId;
  // Upper-case UUID texts, renewed at every start and every change of surface identity.
  std::string meetingInstanceId;
  std::string clockEpochId;
  // 1 for the first snapshot of a run.
  std::uint64_t sequence = 0;
  // Milliseconds of the monotonic clock when the snapshot was built; finite.
  double observedAtMonotonicMs = 0;
  // Never set by this reader.
  std::optional<std::string> layout;
  std::optional<std::string> blindReason;
  std::vector<MeetingSpeakerParticipant> participants;
  bool rosterIncomplete = false;

  friend bool operator==(const MeetingSpeakerSnapshot&, const MeetingSpeakerSnapshot&) = default;
};

// The snapshot's JSON text, described above. Strings must be valid UTF-8.
std::string encodeJSON(const MeetingSpeakerSnapshot& snapshot);

}  // namespace sablewick
