// CampPlusEmbedder turns an utterance of 16 kHz mono audio into one unit-length speaker embedding
// with the CAM++ model pair (CampPlusModels): the preprocessor makes frames of 80 feature
// values, each feature dimension's mean over the utterance is subtracted, and the embedding
// network gives the embedding, which is then scaled to unit length. Embeddings compare by their
// dot product (cosine).
//
// Threading: an actor; embeddings on one embedder run one at a time under its lock, held through
// both predictions.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Shared/Download/DownloadProgress.h"
#include "Speaker/CampPlusModels.h"

namespace platform {
class MLMultiArray;
class URL;
}  // namespace platform

namespace sonarelle {

class CampPlusEmbedder {
 public:
  static constexpr int embeddingDim = 192;  // the models' embedding size; not checked

  explicit CampPlusEmbedder(CampPlusModels models);
  CampPlusEmbedder(const CampPlusEmbedder&) = delete;
  CampPlusEmbedder& operator=(const CampPlusEmbedder&) = delete;

  // An embedder over CampPlusModels::downloadAndLoad; throws what that throws.
  static std::shared_ptr<CampPlusEmbedder> load(const DownloadProgressHandler& progressHandler = {});

  const CampPlusModels& models() const { return models_; }

  // The unit-length embedding of 16 kHz mono samples, nominally in [-1, 1]; all zeros stay
  // zeros. Throws ASRError::processingFailed when an output is missing or the features are not
  // Float32 of rank 3, and prediction errors unchanged.
  std::vector<float> embed(std::span<const float> audio);
  // The same for a file, read whole at 16 kHz mono; reader errors pass through unchanged.
  std::vector<float> embed(const platform::URL& audioURL);

  // The dot product over the shorter list; 0 when the first is empty.
  static float cosine(std::span<const float> a, std::span<const float> b);

  // Subtracts each feature dimension's mean over the frames from `features` [1, T, D] in place,
  // whatever its strides; T < 1 leaves it unchanged. Throws ASRError::processingFailed
  // "CAM++ preprocessor features: expected float32 [1, T, 80], got <type> <shape>".
  static void subtractUtteranceMean(platform::MLMultiArray& features);

 private:
  CampPlusModels models_;
  std::mutex mutex_;
};

}  // namespace sonarelle
