// MeetChromiumAdapter reads Google Meet surfaces, in a Chromium-family browser or a Meet app
// shim, for the reader: it runs the Meet parser over a surface's windows and refuses a roster in
// which a participant name may now belong to somebody else (see ParticipantNameHistory).
//
// parse() and resetRecording() each hold the adapter's lock for their whole length, so a reset
// and a poll's bookkeeping never interleave, from whichever threads they come.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "SpeakerLens/AXNode.h"
#include "SpeakerLens/MeetSnapshotParser.h"
#include "SpeakerLens/ParsedMeetSnapshot.h"
#include "SpeakerLens/ParticipantNameHistory.h"

namespace sablewick {

class MeetChromiumAdapter {
 public:
  explicit MeetChromiumAdapter(MeetSnapshotParser parser = MeetSnapshotParser());

  // The parser's result; a result without blind reason passes the name history first and may
  // become "historicalIdentityCollision". A blind result leaves the history untouched.
  ParsedMeetSnapshot parse(const AXNodeList& windows);
  // Forgets the name history, as at the start of a recording.
  void resetRecording();

  // Browsers whose pages can hold a Meet call, and the Meet app shims of three of them. Published
  // for callers that build targets; the reader itself never reads them.
  static const std::vector<std::string_view>& browserBundleIds();
  static const std::vector<std::string_view>& appFormBundleIds();

 private:
  MeetSnapshotParser parser_;
  std::mutex stateLock_;
  ParticipantNameHistory names_;
};

}  // namespace sablewick
