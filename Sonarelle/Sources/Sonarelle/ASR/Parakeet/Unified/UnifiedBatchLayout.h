// UnifiedBatchLayout is the window geometry of the unified offline recogniser: 15 s windows in
// whole encoder frames (239,360 samples at 16 kHz and 1,280 samples a frame) that overlap by
// 2 s in whole frames (never more than half a window).
#pragma once

#include <cstdint>
#include <vector>

#include "ASR/Parakeet/Unified/UnifiedConfig.h"

namespace sonarelle {

struct UnifiedBatchLayout {
  explicit UnifiedBatchLayout(const UnifiedConfig& config) : config(config) {}

  std::int64_t windowSamples() const;   // (15 R / F) × F
  std::int64_t overlapSamples() const;  // (min(W / 2, 2 R) / F) × F
  std::int64_t strideSamples() const { return windowSamples() - overlapSamples(); }

  // Window starts over `totalSamples` samples: none for an empty recording, else 0 and every
  // multiple of the stride whose previous window ends before the end of the audio.
  std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;

  UnifiedConfig config;
};

}  // namespace sonarelle
