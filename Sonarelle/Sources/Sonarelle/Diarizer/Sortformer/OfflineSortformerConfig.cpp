/*
 * Stores the chosen precision and overlap and derives the window and frame sizes from the fixed
 * constants. The overlap is kept as given, without a range check here.
 */
#include "Diarizer/Sortformer/OfflineSortformerConfig.h"

namespace sonarelle {

OfflineSortformerConfig::OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision,
                                                 int overlapOutputFrames)
    : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

OfflineSortformerConfig OfflineSortformerConfig::offlineV2_1() {
  static const OfflineSortformerConfig preset(ModelNames::Sortformer::ModelPrecision::fp16, 100);
  return preset;
}

// 8 × 160 / 16000 = 0.08; the factors are converted first so that the division is not an integer
// one, which would give 0.
float OfflineSortformerConfig::frameDurationSeconds() const {
  return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
         static_cast<float>(sampleRate);
}

int OfflineSortformerConfig::windowMelFrames() const {
  return windowOutputFrames * subsamplingFactor;
}

}  // namespace sonarelle
