// OfflineSortformerConfig describes the whole-file Sortformer set-up: the offline model's weight
// precision, its fixed window geometry and front-end constants, and how many output frames
// consecutive windows share. One output frame is `subsamplingFactor` mel frames of `melStride`
// samples, 80 ms at 16 kHz; a window is 384 output frames, 30.72 s.
#pragma once

#include "ModelNames/SortformerModelNames.h"

namespace sonarelle {

class OfflineSortformerConfig {
 public:
  // Fixed by the published offline model.
  static constexpr int windowOutputFrames = 384;  // output frames per model window
  static constexpr int subsamplingFactor = 8;     // mel frames per output frame
  static constexpr int numSpeakers = 4;           // speaker slots
  static constexpr int melFeatures = 128;         // mel bands per frame
  static constexpr int sampleRate = 16000;        // Hz
  static constexpr int melWindow = 400;           // samples
  static constexpr int melStride = 160;           // samples

  explicit OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision,
                                   int overlapOutputFrames = 100);

  // The published model: fp16 weights, windows sharing 100 output frames (8 s). Built once.
  static OfflineSortformerConfig offlineV2_1();

  // Seconds per output frame, in single precision: 0.08.
  float frameDurationSeconds() const;
  // Mel frames of one model window: windowOutputFrames × subsamplingFactor = 3072.
  int windowMelFrames() const;

  bool operator==(const OfflineSortformerConfig&) const = default;

  ModelNames::Sortformer::ModelPrecision precision;
  // Output frames each window shares with the next; the diarizer caps it into [0, 383].
  int overlapOutputFrames;
};

}  // namespace sonarelle
