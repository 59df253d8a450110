// SlidingWindowTranscriptionUpdate is what the sliding-window recogniser publishes for each
// decoded window: its rendered text and confirmation, its confidence and tokens, and what the
// vocabulary rescoring found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"
#include "Foundation/Date.h"

namespace sonarelle {

struct SlidingWindowTranscriptionUpdate {
  std::string text;  // after rescoring, before joining onto earlier text
  bool isConfirmed = false;
  float confidence = 0;
  platform::Date timestamp;           // when the update was built
  std::vector<int> tokenIds;          // the window's ids, unknown ones included
  std::vector<TokenTiming> tokenTimings;  // the known tokens, seconds of the stream
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;
  std::optional<std::vector<RescoringResult>> ctcReplacements;

  // The text of each timing, in order.
  std::vector<std::string> tokens() const {
    std::vector<std::string> texts;
    texts.reserve(tokenTimings.size());
    for (const TokenTiming& timing : tokenTimings) texts.push_back(timing.token);
    return texts;
  }
};

}  // namespace sonarelle
