// SlidingWindowVocabularyRescoring is the custom-vocabulary rescoring the sliding-window
// recogniser applies to each window: given the window's text, its token timings in seconds from
// the window's first sample and its 16 kHz audio, an output when it changed the text or found a
// term, nothing when the text stands. It never fails. The vocabulary boosting session serves it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"

namespace sonarelle {

struct SlidingWindowRescoreOutput {
  std::string text;
  std::vector<RescoringResult> replacements;
  bool wasModified = false;
  std::vector<std::string> detectedTerms;
};

class SlidingWindowVocabularyRescoring {
 public:
  virtual ~SlidingWindowVocabularyRescoring() = default;
  virtual std::optional<SlidingWindowRescoreOutput> rescore(
      const std::string& text, const std::vector<TokenTiming>& tokenTimings,
      const std::vector<float>& audioSamples) = 0;
  // The number of terms of the vocabulary, for the log.
  virtual int termCount() const = 0;
};

}  // namespace sonarelle
