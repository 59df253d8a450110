// ParsedMeetSnapshot is what an adapter returns for the windows of one surface: the roster, a
// blind reason when it cannot name one trustworthy active speaker, or both.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SpeakerLens/MeetingSpeakerParticipant.h"

namespace sablewick {

struct ParsedMeetSnapshot {
  // One of the BlindReason texts.
  std::optional<std::string> blindReason;
  // In the adapter's order.
  std::vector<MeetingSpeakerParticipant> participants;
  // The adapter saw only part of the roster.
  bool rosterIncomplete = false;

  // A result with `reason`, no participants and rosterIncomplete false.
  static ParsedMeetSnapshot blind(std::string reason) {
    ParsedMeetSnapshot result;
    result.blindReason = std::move(reason);
    return result;
  }

  friend bool operator==(const ParsedMeetSnapshot&, const ParsedMeetSnapshot&) = default;
};

}  // namespace sablewick
