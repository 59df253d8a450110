// RosterCheck holds the two judgements every parser makes on the roster it read: whether two
// entries could be one person, and whether the roster names exactly one speaker other than the
// local user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "SpeakerLens/MeetingSpeakerParticipant.h"

namespace sablewick::RosterCheck {

// True when two participants have the same normalised display name.
bool hasDuplicateIdentity(const std::vector<MeetingSpeakerParticipant>& participants);

// "noActiveParticipant", "multipleActiveParticipants", "activeParticipantIsSelf" for a single
// speaker who is the local user, or nothing for a single other speaker.
std::optional<std::string> speakerBlindReason(
    const std::vector<MeetingSpeakerParticipant>& participants);

}  // namespace sablewick::RosterCheck
