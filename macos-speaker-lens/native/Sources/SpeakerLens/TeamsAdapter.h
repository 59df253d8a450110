// TeamsAdapter reads Microsoft Teams surfaces for the reader: the Teams parser's result, checked
// against the names of earlier polls. A roster without blind reason passes the name history; a
// blind result that still carries a roster loses it when its names do not fit the history.
//
// It has no lock: the reader calls it only from its serial queue.
#pragma once

#include "SpeakerLens/AXNode.h"
#include "SpeakerLens/ParsedMeetSnapshot.h"
#include "SpeakerLens/ParticipantNameHistory.h"
#include "SpeakerLens/TeamsSnapshotParser.h"

namespace sablewick {

class TeamsAdapter {
 public:
  explicit TeamsAdapter(TeamsSnapshotParser parser = TeamsSnapshotParser());

  ParsedMeetSnapshot parse(const AXNodeList& windows);
  void resetRecording();

 private:
  TeamsSnapshotParser parser_;
  ParticipantNameHistory names_;
};

}  // namespace sablewick
