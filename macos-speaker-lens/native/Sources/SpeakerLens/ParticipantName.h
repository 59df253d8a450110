// ParticipantName holds the name rules the three adapters share: the normalised form under which
// names are compared and remembered, and the roster entry built from a name read on screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SpeakerLens/MeetingSpeakerParticipant.h"

namespace sablewick::ParticipantName {

// `name` split at every white-space character, empty pieces dropped, joined with one space and
// lower-cased: "  Ada\tLOVELACE " and "ada lovelace" normalise alike.
std::string normalize(std::string_view name);

// The form under which two names are the same name: normalize(name) in canonical decomposition,
// so a precomposed "é" and "e" with a combining accent compare equal, as texts do on the platform.
std::string comparisonKey(std::string_view name);

// True when the two names normalise to canonically equivalent texts.
bool sameName(std::string_view a, std::string_view b);

// A participant keyed "name:" + normalize(displayName).
MeetingSpeakerParticipant participant(std::string displayName, bool active, bool isSelf,
                                      std::optional<bool> audioMuted = std::nullopt);

}  // namespace sablewick::ParticipantName
