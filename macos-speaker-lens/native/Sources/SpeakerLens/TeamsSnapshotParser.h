// TeamsSnapshotParser reads who is speaking in a Microsoft Teams window, in either of its two
// layouts: the gallery, where every participant has a tile and the speaker's tile carries the
// class "vdi-frame-occlusion", and the compact layout, a system dialog whose one note names the
// speaker. Unlike the Meet parser it keeps the roster in three blind results (the local user
// speaking, nobody speaking, several speaking) and reports the mute state a tile shows.
//
// One parse spends one budget of MeetTraversalLimits. Per visited node only the role's bytes are
// charged; titles, values, descriptions and class entries are charged when they are read, and the
// deadline is read at every node and every charged text. Stateless; windows are read on the
// calling thread.
#pragma once

#include <memory>

#include "Concurrency/Clock.h"
#include "SpeakerLens/AXNode.h"
#include "SpeakerLens/MeetTraversalLimits.h"
#include "SpeakerLens/ParsedMeetSnapshot.h"

namespace sablewick {

class TeamsSnapshotParser {
 public:
  explicit TeamsSnapshotParser(MeetTraversalLimits limits = {},
                               std::shared_ptr<platform::Clock> clock = platform::Clock::real());

  // Never throws. A limit ends the parse with "byteLimit", "timeout" or "traversalLimit" and no
  // participants; the compact layout's result has rosterIncomplete set.
  ParsedMeetSnapshot parse(const AXNodeList& windows) const;

  const MeetTraversalLimits& limits() const { return limits_; }

 private:
  MeetTraversalLimits limits_;
  std::shared_ptr<platform::Clock> clock_;
};

}  // namespace sablewick
