/*
 * Derives window, overlap and stride from the configuration in whole frames, so that window starts
 * map exactly to frame numbers.
 */
#include "ASR/Parakeet/Unified/UnifiedBatchLayout.h"

#include <algorithm>

namespace sonarelle {

std::int64_t UnifiedBatchLayout::windowSamples() const {
  const std::int64_t rate = config.sampleRate();
  const std::int64_t frame = config.frameSamples();
  return 15 * rate / frame * frame;
}

std::int64_t UnifiedBatchLayout::overlapSamples() const {
  const std::int64_t frame = config.frameSamples();
  return std::min(windowSamples() / 2, 2 * static_cast<std::int64_t>(config.sampleRate())) / frame * frame;
}

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
  if (totalSamples < 1) return {};
  std::vector<std::int64_t> starts{0};
  const std::int64_t stride = strideSamples();
  const std::int64_t overlap = overlapSamples();
  if (stride < 1) return starts;
  for (std::int64_t start = stride; start < totalSamples; start += stride) {
    // A start is kept only if audio remains beyond the previous window: 239,360 samples need one
    // window, while 239,361 add a second at 207,360.
    if (start + overlap < totalSamples) starts.push_back(start);
  }
  return starts;
}

}  // namespace sonarelle
