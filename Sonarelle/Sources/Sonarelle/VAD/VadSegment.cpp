/*
 * Converts segment times to sample positions through VadSampleMath, which handles extreme values.
 */
#include "VAD/VadSegment.h"

#include "VAD/VadSampleMath.h"

namespace sonarelle {

std::int64_t VadSegment::startSample(int sampleRate) const {
  return VadSampleMath::samples(startTime_, static_cast<double>(sampleRate));
}

std::int64_t VadSegment::endSample(int sampleRate) const {
  return VadSampleMath::samples(endTime_, static_cast<double>(sampleRate));
}

// At rate 10, 0.19 s to 0.31 s gives 3 - 1 = 2, while the duration alone would truncate to 1.
std::int64_t VadSegment::sampleCount(int sampleRate) const {
  return VadSampleMath::subtract(endSample(sampleRate), startSample(sampleRate));
}

}  // namespace sonarelle
