// ZoomAdapter reads Zoom surfaces for the reader. It remembers the local user's name from the
// last poll whose participants panel showed exactly one "(me)" row, so a meeting whose panel was
// closed since can still tell the local user, and checks rosters against the names of earlier
// polls as the Teams adapter does.
//
// It has no lock: the reader calls it only from its serial queue.
#pragma once

#include <optional>
#include <string>

#include "SpeakerLens/AXNode.h"
#include "SpeakerLens/ParsedMeetSnapshot.h"
#include "SpeakerLens/ParticipantNameHistory.h"
#include "SpeakerLens/ZoomSnapshotParser.h"

namespace sablewick {

class ZoomAdapter {
 public:
  explicit ZoomAdapter(ZoomSnapshotParser parser = ZoomSnapshotParser());

  ParsedMeetSnapshot parse(const AXNodeList& windows);
  // Forgets the remembered name and the name history.
  void resetRecording();

 private:
  ZoomSnapshotParser parser_;
  std::optional<std::string> knownSelfName_;
  ParticipantNameHistory names_;
};

}  // namespace sablewick
