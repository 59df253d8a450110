/*
 * Reduces a displayed name to forms that can be compared. Everything here builds on normalize: the
 * comparison key decomposes its result, sameName compares two results, and the participant key
 * puts a prefix before one.
 */
#include "SpeakerLens/ParticipantName.h"

#include <utility>

#include "Foundation/UnicodeText.h"
#include "SpeakerLens/CharacterText.h"

namespace sablewick::ParticipantName {

std::string normalize(std::string_view name) {
  std::string joined;
  for (const std::string& word : CharacterText::wordsSeparatedByWhiteSpace(name)) {
    // A space goes in only before a later word, so a name of white space alone gives an empty
    // text.
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return platform::UnicodeText::lowercased(joined);
}

std::string comparisonKey(std::string_view name) {
  return platform::UnicodeText::nfd(normalize(name));
}

bool sameName(std::string_view a, std::string_view b) {
  return platform::UnicodeText::canonicallyEquivalent(normalize(a), normalize(b));
}

MeetingSpeakerParticipant participant(std::string displayName, bool active, bool isSelf,
                                      std::optional<bool> audioMuted) {
  MeetingSpeakerParticipant entry;
  // The key must be built first, because the next line moves displayName away.
  entry.participantKey = "name:" + normalize(displayName);
  entry.displayName = std::move(displayName);
  entry.active = active;
  entry.isSelf = isSelf;
  entry.audioMuted = audioMuted;
  return entry;
}

}  // namespace sablewick::ParticipantName
