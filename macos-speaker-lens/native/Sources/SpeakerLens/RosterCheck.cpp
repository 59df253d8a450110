/*
 * Judges a finished roster in one pass per question, without changing it or keeping state between
 * calls.
 */
#include "SpeakerLens/RosterCheck.h"

#include <set>

#include "SpeakerLens/BlindReason.h"
#include "SpeakerLens/ParticipantName.h"

namespace sablewick::RosterCheck {

bool hasDuplicateIdentity(const std::vector<MeetingSpeakerParticipant>& participants) {
  std::set<std::string> names;
  for (const auto& participant : participants) {
    // The second member of insert's result is false when the key is already present, so the first
    // repeat ends the scan.
    if (!names.insert(ParticipantName::comparisonKey(participant.displayName)).second) return true;
  }
  return false;
}

std::optional<std::string> speakerBlindReason(
    const std::vector<MeetingSpeakerParticipant>& participants) {
  const MeetingSpeakerParticipant* speaker = nullptr;
  for (const auto& participant : participants) {
    if (!participant.active) continue;
    // Checked before isSelf, so two active entries count as multiple even when one is the local
    // user.
    if (speaker) return BlindReason::multipleActiveParticipants;
    speaker = &participant;
  }
  if (!speaker) return BlindReason::noActiveParticipant;
  if (speaker->isSelf) return BlindReason::activeParticipantIsSelf;
  return std::nullopt;
}

}  // namespace sablewick::RosterCheck
