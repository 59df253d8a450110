// ParticipantNameHistory is the memory an adapter keeps of the names it has reported across the
// polls of one recording. A roster is refused when one of its names may now belong to somebody
// else: a name that left and came back, or names that came while others left in the same poll.
// Once a name has collided, every later roster holding it is refused until reset(). Names are
// kept in their comparison form (ParticipantName::comparisonKey).
#pragma once

#include <set>
#include <string>

#include "SpeakerLens/ParsedMeetSnapshot.h"

namespace sablewick {

class ParticipantNameHistory {
 public:
  // For a result without blind reason: records its names and returns it unchanged, or returns
  // "historicalIdentityCollision" without participants when one of its names has collided.
  ParsedMeetSnapshot checkedRoster(ParsedMeetSnapshot parsed);
  // For a blind result: returns it without participants (blind reason kept) when its roster
  // differs in both directions from the current names, or holds a collided or departed name;
  // otherwise unchanged. Changes nothing.
  ParsedMeetSnapshot checkedSpeakerBlind(ParsedMeetSnapshot parsed) const;
  // Forgets every name.
  void reset();

 private:
  std::set<std::string> currentNames_;
  std::set<std::string> departedNames_;
  std::set<std::string> collidedNames_;
};

}  // namespace sablewick
