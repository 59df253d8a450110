// RescoringResult records one replacement decision of the vocabulary rescoring: the word as
// recognised, the vocabulary term that may replace it, both scores and why. The rescorer exposes
// it as VocabularyRescorer::RescoringResult; recognition results carry lists of it.
#pragma once

#include <optional>
#include <string>

namespace platform {
class JSONObjectDecoder;
class JSONWriter;
}  // namespace platform

namespace sonarelle {

struct RescoringResult {
  std::string originalWord;
  float originalScore = 0;
  std::optional<std::string> replacementWord;
  std::optional<float> replacementScore;
  bool shouldReplace = false;
  std::string reason;  // a readable account, never parsed

  // One keyed object with the field names as keys; the optional fields only when present.
  // Throws platform::EncodingError for a score that is not finite.
  void encode(platform::JSONWriter& writer) const;
  // Throws platform::DecodingError for a missing required key or a value of the wrong type.
  static RescoringResult decode(const platform::JSONObjectDecoder& object);

  friend bool operator==(const RescoringResult&, const RescoringResult&) = default;
};

}  // namespace sonarelle
