/*
 * Runs a model on one fixed window of mel features and returns its scores as flat floats. Both
 * load functions time their work, obtain a model and hand it to the constructor, which allocates
 * the two input arrays once. Each runOffline call then overwrites those same arrays, predicts and
 * copies the result out, so a returned vector stays valid when the next call reuses the inputs.
 */
#include "Diarizer/Sortformer/OfflineSortformerModels.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Foundation/NumberFormatting.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/MLModelOperations.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr int kFeatures = OfflineSortformerConfig::melFeatures;
// Frames moved per pass of the transposition: their source rows stay in cache while every band
// of the destination is written.
constexpr int kTransposeTile = 64;

const AppLogger& modelsLogger() {
  // Allocated once and never deleted, so no destructor runs at exit and code that logs during
  // static destruction still finds a live logger.
  static const AppLogger* const logger = new AppLogger("OfflineSortformerModels");
  return *logger;
}

// Measured on the steady clock, so a change of the wall clock cannot distort a duration.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stored width may differ from the float values that runOffline returns; the reader used there
// bridges that.
bool isFloatingPoint(MLMultiArrayDataType type) {
  return type == MLMultiArrayDataType::float32 || type == MLMultiArrayDataType::float16 ||
         type == MLMultiArrayDataType::float64;
}

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<platform::MLModel> main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // The bands come before time, the reverse of the frame-major input, which is why runOffline
  // transposes. The time size must equal the window that runOffline clamps to, or the writes there
  // would run past the end.
  melArray_ = memoryOptimizer_->createAlignedArray({1, kFeatures, config_.windowMelFrames()},
                                                   MLMultiArrayDataType::float32);
  melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      platform::MLComputeUnits computeUnits) {
  const Clock::time_point start = Clock::now();
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  std::shared_ptr<platform::MLModel> model = ModelPackageLoader::load(modelPath, configuration);
  const double elapsed = secondsSince(start);
  modelsLogger().info("Loaded offline Sortformer model in " +
                      platform::NumberFormatting::formatFixed(elapsed, 2) +
                      "s (computeUnits=" +
                      std::to_string(static_cast<int>(configuration.computeUnits)) + ")");
  return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    platform::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
  const Clock::time_point start = Clock::now();
  const std::filesystem::path directory =
      cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const std::string bundle = ModelNames::Sortformer::offlineBundle(config.precision);
  modelsLogger().info("Downloading offline Sortformer model: " + bundle + "...");
  const DownloadConfig download = DownloadConfig::default_();
  // The lambda is the load attempt, which the recovery can repeat with identical arguments. It
  // captures by reference, so the locals above must stay alive until the call returns.
  const ModelHub::LoadedModels models = ModelHub::loadWithRecovery(
      Repo::sortformer, directory, {bundle}, bundle, download, progressHandler, [&] {
        return ModelHub::loadModelsOnce(Repo::sortformer, {bundle}, directory, computeUnits,
                                        bundle, download, progressHandler);
      });
  // The map is keyed by bundle name. An absent key and a null pointer under it both count as a
  // failed load, so the constructor gets no null model on this path.
  const auto found = models.find(bundle);
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed(
        "Failed to load offline Sortformer model from HuggingFace");
  }
  const double elapsed = secondsSince(start);
  modelsLogger().info("Offline Sortformer model loaded from HuggingFace in " +
                      platform::NumberFormatting::formatFixed(elapsed, 2) + "s");
  return OfflineSortformerModels(config, found->second, elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       int validMelFrames) {
  const int window = config_.windowMelFrames();
  // Counts outside the window are cut rather than refused: -5 becomes 0 and 4000 becomes 3072.
  // With 0 the input may be empty, the whole array is zeroed and the model still runs.
  const int n = std::clamp(validMelFrames, 0, window);
  // 100 frames need 12800 values; a longer input is accepted and its surplus ignored.
  const std::size_t needed = static_cast<std::size_t>(n) * kFeatures;
  if (melTimeMajor.size() < needed) {
    throw SortformerError::invalidState("melTimeMajor holds " +
                                        std::to_string(melTimeMajor.size()) + " values for " +
                                        std::to_string(n) + " frames");
  }

  auto* base = static_cast<float*>(melArray_->dataPointer());
  // Strides count floats here and are read from the array instead of being assumed, because an
  // aligned array may carry padding between bands.
  const std::ptrdiff_t bandStride = melArray_->strides()[1];
  const std::ptrdiff_t timeStride = melArray_->strides()[2];
  // For n = 100 the passes cover frames 0 to 63, then 64 to 99. With unpadded strides, band 5 of
  // frame 2 moves from 2 × 128 + 5 = 261 to 5 × 3072 + 2 = 15362.
  for (int first = 0; first < n; first += kTransposeTile) {
    const int last = std::min(n, first + kTransposeTile);
    for (int j = 0; j < kFeatures; ++j) {
      float* band = base + j * bandStride;
      const float* source = melTimeMajor.data() + j;
      for (int i = first; i < last; ++i) {
        band[i * timeStride] = source[static_cast<std::size_t>(i) * kFeatures];
      }
    }
  }
  // Stale frames of a longer earlier window must not reach the model.
  for (int j = 0; j < kFeatures && n < window; ++j) {
    // For n = 100 this clears frames 100 to 3071 of the band; a full window skips the loop.
    float* band = base + j * bandStride;
    for (int i = n; i < window; ++i) band[i * timeStride] = 0.0f;
  }
  // Must be the clamped count, so that the length the model reads agrees with the frames filled
  // above.
  static_cast<std::int32_t*>(melLengthArray_->dataPointer())[0] = static_cast<std::int32_t>(n);

  const platform::MLDictionaryFeatureProvider input({
      {"mel", platform::MLFeatureValue(melArray_)},
      {"mel_length", platform::MLFeatureValue(melLengthArray_)},
  });
  const std::shared_ptr<platform::MLFeatureProvider> output = mainModel_->prediction(input);
  const std::shared_ptr<MLMultiArray> predictions = multiArrayFeature(*output, "speaker_preds");
  if (!predictions || !isFloatingPoint(predictions->dataType())) {
    throw SortformerError::inferenceFailed("Missing speaker_preds");
  }
  const int expected = OfflineSortformerConfig::windowOutputFrames *
                       OfflineSortformerConfig::numSpeakers;
  // A larger output is accepted and returned whole, so callers must not take the result's size to
  // be exactly 1536.
  if (predictions->count() < expected) {
    throw SortformerError::inferenceFailed("speaker_preds holds " +
                                           std::to_string(predictions->count()) +
                                           " values; at least " + std::to_string(expected) +
                                           " expected");
  }
  const ModelOutputReader reader(*predictions, 1, ModelOutputReader::anyRank);
  if (!reader.readable()) throw SortformerError::inferenceFailed(reader.refusal("speaker_preds"));
  // scratch has to outlive values, since all() may hand back a pointer into it; the return
  // statement copies the scalars before scratch is destroyed.
  std::vector<float> scratch;
  const float* values = reader.all(scratch);
  return std::vector<float>(values, values + predictions->count());
}

}  // namespace sonarelle
