// TdtHypothesis is what one decode of a window or chunk found: the emitted tokens with their
// global encoder frames, durations and confidences, the tokens withheld before the emission
// frame, the last token and the decoder state at the end. The four emitted lists always have
// one entry per token, and so do the two suppressed lists.
#pragma once

#include <optional>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"

namespace sonarelle {

struct TdtHypothesis {
  float score = 0;                            // sum of the emitted tokens' confidences
  std::vector<int> ySequence;                 // emitted token ids in decoding order
  std::optional<TdtDecoderState> decState{};  // the decoder's state at the end
  std::vector<int> timestamps;                // global encoder frame of each emitted token
  std::vector<int> tokenDurations;            // frames of each emitted token
  std::vector<float> tokenConfidences;        // in [0, 1]
  std::vector<int> suppressedTokens;          // found before the emission frame, not emitted
  std::vector<int> suppressedTimestamps;      // their global frames
  std::optional<int> lastToken{};  // the last token emitted or suppressed; none when none was
};

}  // namespace sonarelle
