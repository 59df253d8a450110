// NemotronTranscribeLiteWord is one recognised word with its start time and, when speaker
// labelling ran, the index of the diarizer speaker most active near its start.
//
// JSON form: {"text": …, "start": …, "speaker": …}; "speaker" is written only when present and
// may be missing or null when read; other keys are ignored.
#pragma once

#include <optional>
#include <string>

namespace platform {
class JSONObjectDecoder;
class JSONWriter;
}  // namespace platform

namespace sonarelle {

struct NemotronTranscribeLiteWord {
  std::string text;              // without the word marker
  double start = 0;              // seconds from the start of the audio, a multiple of 0.04
  std::optional<int> speaker;    // 0 … 7

  void encode(platform::JSONWriter& writer) const;
  // Throws platform::DecodingError for a missing text or start, a value of the wrong type, or
  // a speaker outside the int range.
  static NemotronTranscribeLiteWord decode(const platform::JSONObjectDecoder& object);

  friend bool operator==(const NemotronTranscribeLiteWord&, const NemotronTranscribeLiteWord&) = default;
};

}  // namespace sonarelle
