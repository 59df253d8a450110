/*
 * Compares each roster's comparison keys with those of the last accepted or refused roster.
 * checkedRoster moves names from current to departed to collided and then judges the roster;
 * checkedSpeakerBlind tests a blind result against the same three sets without changing them.
 */
#include "SpeakerLens/ParticipantNameHistory.h"

#include <algorithm>
#include <iterator>

#include "SpeakerLens/BlindReason.h"
#include "SpeakerLens/ParticipantName.h"

namespace sablewick {
namespace {

using NameSet = std::set<std::string>;

NameSet normalizedNames(const ParsedMeetSnapshot& parsed) {
  NameSet names;
  for (const auto& participant : parsed.participants) {
    names.insert(ParticipantName::comparisonKey(participant.displayName));
  }
  return names;
}

NameSet difference(const NameSet& a, const NameSet& b) {
  NameSet result;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(result, result.end()));
  return result;
}

bool intersects(const NameSet& a, const NameSet& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& name) { return b.contains(name); });
}

}  // namespace

ParsedMeetSnapshot ParticipantNameHistory::checkedRoster(ParsedMeetSnapshot parsed) {
  const NameSet names = normalizedNames(parsed);
  const NameSet departed = difference(currentNames_, names);
  const NameSet arrived = difference(names, currentNames_);

  // Departures join before the check below, but a name that just left is not in names, so only a
  // return collides: {ada, bob}, {ada}, {ada, bob} makes bob collide on the third poll.
  departedNames_.insert(departed.begin(), departed.end());
  for (const auto& name : names) {
    if (departedNames_.contains(name)) collidedNames_.insert(name);
  }
  // Some names left while others came in one poll: a name may now stand for another person.
  if (!departed.empty() && !arrived.empty()) {
    // Going from {ada, bob} to {ada, cy} marks both bob and cy. A first roster has no departures,
    // so it marks nothing.
    collidedNames_.insert(departed.begin(), departed.end());
    collidedNames_.insert(arrived.begin(), arrived.end());
  }
  // Stored even when the roster is refused below, so the next poll is compared with what was last
  // seen.
  currentNames_ = names;

  if (!intersects(names, collidedNames_)) return parsed;
  return ParsedMeetSnapshot::blind(BlindReason::historicalIdentityCollision);
}

ParsedMeetSnapshot ParticipantNameHistory::checkedSpeakerBlind(ParsedMeetSnapshot parsed) const {
  if (parsed.participants.empty()) return parsed;
  const NameSet names = normalizedNames(parsed);
  const bool changedBothWays =
      !difference(currentNames_, names).empty() && !difference(names, currentNames_).empty();
  if (changedBothWays || intersects(names, collidedNames_) || intersects(names, departedNames_)) {
    // The reason is dereferenced unchecked, so parsed must carry one.
    return ParsedMeetSnapshot::blind(*parsed.blindReason);
  }
  return parsed;
}

void ParticipantNameHistory::reset() {
  currentNames_.clear();
  departedNames_.clear();
  collidedNames_.clear();
}

}  // namespace sablewick
