// SegmentationProcessor runs the online diarizer's segmentation model on one chunk and decodes
// its 7-class powerset scores into a frame-by-speaker grid of zeros and ones for three local
// speakers (the "binarized segments" of the chunk).
//
// Model contract: input "audio" Float32 [1, 1, chunkSize]; output "segments" Float32
// [batch, frames, classes] with contiguous rows and at most 7 classes. Class c of a frame marks
// the local speakers {} {0} {1} {2} {0,1} {0,2} {1,2} for c = 0 … 6.
//
// Holds no mutable state; copies share the memory optimizer.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class SegmentationProcessor {
 public:
  // The grid [batch][frame][local speaker] and the model's raw output.
  struct Segments {
    std::vector<std::vector<std::vector<float>>> segments;
    std::shared_ptr<platform::MLFeatureProvider> featureProvider;
  };

  static constexpr int localSpeakerCount = 3;

  SegmentationProcessor();

  // getSegments feeds the first chunkSize samples of the chunk (zero-padded when shorter) to the
  // model and decodes each frame by its highest score, the lower class winning ties. Throws the
  // allocation or prediction error, or DiarizerError::processingFailed when "segments" is
  // missing or not a Float32 [batch, frames, ≤ 7] array with contiguous rows.
  Segments getSegments(std::span<const float> audioChunk, platform::MLModel& segmentationModel,
                       int chunkSize) const;

 private:
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonarelle
