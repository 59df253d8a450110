// TdtConfig holds the settings of token-and-duration transducer decoding: how durations are read
// from the joint network, the blank token, and the limits per step, chunk and run of blanks.
#pragma once

#include <vector>

namespace sonarelle {

struct TdtConfig {
  bool includeTokenDuration = true;  // use the joint network's duration output
  int maxSymbolsPerStep = 10;        // symbols emitted on one encoder frame
  std::vector<int> durationBins = {0, 1, 2, 3, 4};  // encoder frames advanced per duration class
  int blankId = 8192;                // vocabulary id of the blank token
  int boundarySearchFrames = 20;     // frames searched at a chunk boundary
  int maxTokensPerChunk = 150;
  int consecutiveBlankLimit = 5;

  // The defaults above, built once.
  static const TdtConfig& default_();

  friend bool operator==(const TdtConfig&, const TdtConfig&) = default;
};

}  // namespace sonarelle
