// CustomVocabularyConfig is a JSON vocabulary file as written: the terms and the context-wide
// settings the file gives, each setting optional. CustomVocabularyContext::load turns it into a
// context, cleaning the terms and filling in the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace sonarelle {

struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<std::int64_t> minTermLength;

  // One object with "alpha", "terms", "minCtcScore", "minSimilarity", "minCombinedConfidence" and
  // "minTermLength" in this order; absent settings are left out. Throws platform::EncodingError
  // for a number that is not finite.
  void encode(platform::JSONWriter& writer) const;
  // Reads the file object: "terms" is required, the settings optional (null counts as absent),
  // unknown keys are ignored. Throws platform::DecodingError as CustomVocabularyTerm::decode and
  // for a missing "terms" or a setting of the wrong type.
  static CustomVocabularyConfig decode(const platform::JSONObjectDecoder& object);

  friend bool operator==(const CustomVocabularyConfig&, const CustomVocabularyConfig&) = default;
};

}  // namespace sonarelle
