// SenseVoiceTranscription is what the SenseVoice recogniser returns for one clip: the text
// without tag pieces, the tags it emitted, the chosen language and the scores of the tag query
// positions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceTagScoring.h"

namespace sonarelle {

struct SenseVoiceTranscription {
  std::string text;                     // trimmed of spaces and tabs at both ends
  std::optional<std::string> language;  // the first language tag, else the first tag, else none
  std::vector<std::string> tags;        // every tag name in order of appearance, repeats kept
  SenseVoiceTagScores scores;

  // The most probable emotion and event; none when that list is empty.
  std::optional<SenseVoiceTagScore> emotion() const {
    if (scores.emotion.empty()) return std::nullopt;
    return scores.emotion.front();
  }
  std::optional<SenseVoiceTagScore> event() const {
    if (scores.event.empty()) return std::nullopt;
    return scores.event.front();
  }
  friend bool operator==(const SenseVoiceTranscription&, const SenseVoiceTranscription&) = default;
};

}  // namespace sonarelle
