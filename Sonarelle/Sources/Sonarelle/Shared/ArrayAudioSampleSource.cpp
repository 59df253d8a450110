/*
 * Copies the part of a requested range that clampedSampleSpan allows, straight from the vector;
 * for an empty span it leaves the destination untouched.
 */
#include "Shared/ArrayAudioSampleSource.h"

#include <cstring>

namespace sonarelle {

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                         std::int64_t count) const {
  const SampleSpan range = clampedSampleSpan(sampleCount(), offset, count);
  if (range.count == 0) return;
  std::memcpy(destination, samples.data() + range.start,
              static_cast<std::size_t>(range.count) * sizeof(float));
}

}  // namespace sonarelle
