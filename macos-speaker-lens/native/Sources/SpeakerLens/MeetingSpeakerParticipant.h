// MeetingSpeakerParticipant is one roster entry of a meeting as an adapter read it.
#pragma once

#include <optional>
#include <string>

namespace sablewick {

struct MeetingSpeakerParticipant {
  // How the adapter identifies the participant within the meeting: "name:" followed by the
  // normalised display name.
  std::string participantKey;
  std::string displayName;
  // This participant is the active speaker.
  bool active = false;
  // This participant is the local user.
  bool isSelf = false;
  // Absent when the adapter cannot tell.
  std::optional<bool> audioMuted;

  friend bool operator==(const MeetingSpeakerParticipant&,
                         const MeetingSpeakerParticipant&) = default;
};

}  // namespace sablewick
