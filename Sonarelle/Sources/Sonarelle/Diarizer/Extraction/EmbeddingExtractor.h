// EmbeddingExtractor turns one stretch of 16 kHz audio and one frame mask per local speaker into
// one 256-value speaker embedding per mask, running the embedding model once for each mask with
// enough activity. It neither normalises nor judges the embeddings; callers validate them.
//
// Model contract: inputs "waveform" Float32 [3, 160000] (only row 0 carries audio when the
// audio lasts 10 s or less) and "mask" Float32 [3, F] (only row 0 is filled; F is the length of
// the first mask); output "embedding" Float32 with at least 256 values, of which the first 256
// are the embedding.
//
// Calls share no buffers, but are meant to come from one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ModelRuntime/MLModel.h"
#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class EmbeddingExtractor {
 public:
  static constexpr int waveformLength = 160000;  // samples per waveform row
  static constexpr int embeddingDimension = 256;

  explicit EmbeddingExtractor(std::shared_ptr<platform::MLModel> embeddingModel);

  // getEmbeddings returns one embedding per mask, in mask order: 256 zeros for a mask whose sum
  // is below minActivityThreshold (frames), otherwise the model's output for the audio and that
  // mask. Audio shorter than 10 s is repeated to fill the waveform row and the mask's frames of
  // real audio are repeated to match. No masks give no embeddings and no prediction. Throws the
  // allocation or prediction error (no partial list), or DiarizerError::embeddingExtractionFailed
  // for an "embedding" output that is not Float32 or holds fewer than 256 values. A missing
  // output gives 256 zeros.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

 private:
  std::shared_ptr<platform::MLModel> wespeakerModel_;
  AppLogger logger_;
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonarelle
