/*
 * Cuts a copy request down to the samples that exist: of 10 samples, offset 8 and count 5 give
 * start 8, count 2.
 */
#include "Shared/AudioSampleSource.h"

#include <algorithm>

namespace sonarelle {

SampleSpan clampedSampleSpan(std::int64_t sampleCount, std::int64_t offset, std::int64_t count) {
  if (count < 1 || sampleCount < 1) return {};
  const std::int64_t start = std::max<std::int64_t>(0, offset);
  if (start >= sampleCount) return {};
  return {start, std::min(count, sampleCount - start)};
}

}  // namespace sonarelle
