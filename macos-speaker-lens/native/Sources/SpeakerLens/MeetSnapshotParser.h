// MeetSnapshotParser reads the roster and the active speaker of a Google Meet page from the
// accessibility trees of one surface's windows. It knows the page only through three DOM class
// names (a participant tile, a speaking marker, the local user's tile) and its static texts, and
// it never guesses: every doubt ends the parse with a blind reason and no participants.
//
// One parse charges every node visit, repeated visits of a tile included, against one budget of
// MeetTraversalLimits whose deadline starts with the parse. The parser is a stateless value;
// parse() may run on any thread but its windows are read on the calling thread only.
#pragma once

#include <memory>

#include "Concurrency/Clock.h"
#include "SpeakerLens/AXNode.h"
#include "SpeakerLens/MeetTraversalLimits.h"
#include "SpeakerLens/ParsedMeetSnapshot.h"

namespace sablewick {

class MeetSnapshotParser {
 public:
  // Deadlines are read from `clock`.
  explicit MeetSnapshotParser(MeetTraversalLimits limits = {},
                              std::shared_ptr<platform::Clock> clock = platform::Clock::real());

  // The roster with exactly one active speaker, or a blind reason with no participants.
  // rosterIncomplete is always false and no participant has audioMuted. Never throws.
  ParsedMeetSnapshot parse(const AXNodeList& windows) const;

  const MeetTraversalLimits& limits() const { return limits_; }

  // The DOM class of a participant tile.
  static constexpr const char* kTileClass = "dkjMxf";
  // On a tile or any node below it: the tile's participant is speaking.
  static constexpr const char* kSpeakingClass = "kssMZb";
  // On the tile itself: the tile shows the local user.
  static constexpr const char* kSelfClass = "aGWPv";

 private:
  MeetTraversalLimits limits_;
  std::shared_ptr<platform::Clock> clock_;
};

}  // namespace sablewick
