// OfflineSortformerModels owns the offline Sortformer model and the two input arrays it is fed
// with, loads the model from a path or from the model hub, and runs it on one window of up to
// 3072 log-mel frames (30.72 s) with no speaker cache.
//
// Model features:
//   inputs   "mel"            Float32 [1, 128, 3072]  log-mel frames feature-major (band j of
//                                                      frame i at j × 3072 + i), zero past the
//                                                      valid frames
//            "mel_length"     Int32   [1]             valid mel frames, 0 … 3072
//   output   "speaker_preds"  Float tensor, at least 384 × 4 values, frame-major when read as
//                             flat scalars: 4 slot probabilities per output frame of 80 ms
//
// Threading: a value and its copies share the model and the two arrays. runOffline writes the
// arrays and then predicts, so calls on one value or its copies must not overlap; the diarizer
// calls it under its lock. Loading touches no shared state but the hub's.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
class MLMultiArray;
}  // namespace platform

namespace sonarelle {

class ANEMemoryOptimizer;

class OfflineSortformerModels {
 public:
  // Builds the value and its two zeroed, aligned input arrays. Throws ANEMemoryError when an
  // array cannot be made.
  OfflineSortformerModels(const OfflineSortformerConfig& config,
                          std::shared_ptr<platform::MLModel> main, double compilationDuration);

  // load loads the model at `modelPath`: a path ending in ".mlmodelc" as it is, any other (a
  // package) compiled first, the compiled copy removed once loaded. Compile and load errors
  // pass through.
  static OfflineSortformerModels load(
      const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
      platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all);

  // loadFromHuggingFace loads the offline bundle of config's precision from the hub's
  // Sortformer repository into `cacheDirectory` (default: the models directory), downloading it
  // when needed and, after a first load failure that the cache can cause, once more. Throws
  // SortformerError (modelLoadFailed) when the hub returns no model; hub, download and load
  // errors pass through.
  static OfflineSortformerModels loadFromHuggingFace(
      const OfflineSortformerConfig& config,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
      const DownloadProgressHandler& progressHandler = {});

  // runOffline runs one window: the first min(validMelFrames, 3072) frames of `melTimeMajor`
  // (frame-major, 128 values a frame) go into "mel" transposed, the rest of it is zeroed, and
  // their count into "mel_length"; a negative count is 0. Returns every scalar of
  // "speaker_preds" in row-major order. Throws SortformerError: invalidState when `melTimeMajor`
  // holds fewer values than those frames (before anything is written), inferenceFailed when the
  // output is missing or not a floating-point array ("Missing speaker_preds") or holds fewer
  // than 1536 values; prediction errors pass through.
  std::vector<float> runOffline(std::span<const float> melTimeMajor, int validMelFrames);

  const std::shared_ptr<platform::MLModel>& mainModel() const { return mainModel_; }
  // Seconds the load took, compiling or downloading included.
  double compilationDuration() const { return compilationDuration_; }
  const OfflineSortformerConfig& config() const { return config_; }
  const std::shared_ptr<platform::MLMultiArray>& melArray() const { return melArray_; }
  const std::shared_ptr<platform::MLMultiArray>& melLengthArray() const { return melLengthArray_; }

 private:
  std::shared_ptr<platform::MLModel> mainModel_;
  double compilationDuration_;
  OfflineSortformerConfig config_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::shared_ptr<platform::MLMultiArray> melArray_;
  std::shared_ptr<platform::MLMultiArray> melLengthArray_;
};

}  // namespace sonarelle
