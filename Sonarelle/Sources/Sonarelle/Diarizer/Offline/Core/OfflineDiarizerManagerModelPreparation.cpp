// The manager's model loading with its one fallback re-download, and the warm-up of the models.
#include <algorithm>
#include <chrono>
#include <exception>

#include "Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "Diarizer/Offline/Extraction/PLDATransform.h"
#include "Foundation/FileManager.h"
#include "Foundation/NumberFormatting.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace sonarelle {

namespace {

using Clock = std::chrono::steady_clock;

// lexically_normal keeps a trailing separator, so "/a/b/" has an empty file name; taking the
// parent gives "/a/b", the same spelling as without the slash. A bare root such as "/" is left as
// it is.
std::filesystem::path standardized(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

std::string elapsedText(Clock::time_point start) {
  return platform::NumberFormatting::formatFixed(
      std::chrono::duration<double>(Clock::now() - start).count(), 3);
}

}  // namespace

void OfflineDiarizerManager::prepareModels(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<platform::MLModelConfiguration>& configuration, bool forceRedownload) {
  // Installed models are kept whatever directory and configuration this call names; a different
  // one takes effect on a prepared manager when forceRedownload is set.
  if (!forceRedownload && models()) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  const std::filesystem::path root =
      standardized(directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory());

  if (forceRedownload) {
    // Deleting the cache offline would leave nothing to load it from again.
    if (ModelHub::offlineMode()) {
      throw DownloadError::networkDisabled("prepareModels(forceRedownload: true)");
    }
    // A purge that fails is logged and not fatal: the load below then works with whatever is still
    // on disk.
    try {
      purgeDiarizerRepo(root);
    } catch (const std::exception& error) {
      logger_.warning("Failed to purge diarizer cache during forced reload: " +
                      localizedDescriptionOf(error));
    }
  }

  // Holds the first error beyond its catch block, so that it can still reach the caller unchanged
  // once the cache decision is made.
  std::exception_ptr firstError;
  try {
    // Installation is inside the try as well, so an exception from initialize counts as a failed
    // load and can lead to the fallback.
    installPreparedModels(OfflineDiarizerModels::load(root, configuration));
    logger_.info("Offline diarizer models loaded from " + root.string());
    return;
  } catch (const std::exception& error) {
    firstError = std::current_exception();
    logger_.error("Initial offline diarizer model load failed: " + localizedDescriptionOf(error));
  }
  // A fresh download cannot mend a cancellation, a passing network failure or a model the cache
  // did not break, and offline there is nothing to download it from.
  if (ModelHub::keepsCacheAfterFailedLoad(firstError)) std::rethrow_exception(firstError);

  // From here the cached files are taken as the cause. They are removed and loaded once more; a
  // second failure goes to the caller, so there is no further round.
  logger_.info("Attempting fallback download and compilation");
  try {
    purgeDiarizerRepo(root);
  } catch (const std::exception& error) {
    logger_.warning("Failed to remove cached diarizer repo before fallback: " +
                    localizedDescriptionOf(error));
  }
  // Declared outside the try so that the handler covers the load alone. An error from the
  // installation further down leaves directly and is not logged as a failed fallback load.
  std::optional<OfflineDiarizerModels> loaded;
  try {
    loaded = OfflineDiarizerModels::load(root, configuration);
  } catch (const std::exception& error) {
    logger_.error("Fallback offline diarizer model load failed: " + localizedDescriptionOf(error));
    throw;
  }
  const double compilationDuration = loaded->compilationDuration;
  installPreparedModels(std::move(*loaded));
  logger_.info("Fallback download + compile completed in " +
               platform::NumberFormatting::formatFixed(compilationDuration, 2) + "s at " +
               root.string());
}

// initialize comes first, so a warm-up that fails leaves the manager with its models installed.
// Both steps work on the same model objects, because copies of the record share them.
void OfflineDiarizerManager::installPreparedModels(OfflineDiarizerModels models) {
  initialize(models);
  prewarmModelsIfNeeded(models);
}

void OfflineDiarizerManager::purgeDiarizerRepo(const std::filesystem::path& root) const {
  // The diarizer repository's own folder is removed, not the models root, which may hold other
  // repositories.
  const std::filesystem::path folder = root / std::string(Repo(Repo::diarizer).folderName());
  // The error_code overload keeps symlink_status from throwing. A status that cannot be read
  // counts as absent, so the method returns without removing anything.
  std::error_code ignored;
  // A dangling link counts as present, so it is removed too.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ignored))) return;
  platform::FileManager::removeItem(folder);
}

// The two warm-ups have separate handlers: a failure in the first does not skip the second, and
// neither stops the preparation.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  Clock::time_point start = Clock::now();
  try {
    prewarmSegmentationModel(*models.segmentationModel);
    logger_.debug("Segmentation model prewarmed in " + elapsedText(start) + "s");
  } catch (const std::exception& error) {
    logger_.debug("Segmentation prewarm skipped: " + localizedDescriptionOf(error));
  }
  start = Clock::now();
  try {
    prewarmEmbeddingStack(models);
    logger_.debug("Embedding stack prewarmed in " + elapsedText(start) + "s");
  } catch (const std::exception& error) {
    logger_.debug("Embedding prewarm skipped: " + localizedDescriptionOf(error));
  }
}

// Runs one prediction on a silent window of the configured length, in the [1, 1, window] shape the
// model takes for a single window. The output is dropped, since the run itself is the purpose.
void OfflineDiarizerManager::prewarmSegmentationModel(platform::MLModel& segmentationModel) const {
  const int windowSamples = static_cast<int>(config_.samplesPerWindow());
  std::shared_ptr<platform::MLMultiArray> input = platform::MLMultiArray::make(
      {1, 1, windowSamples}, platform::MLMultiArrayDataType::float32);
  resetData(*input, 0);
  prefetchToNeuralEngine(*input);
  const ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(input)}});
  segmentationModel.predictionAsync(provider);
}

// Sends a made-up window through the real extractor, so that FBank, embedding and PLDA run in the
// order a recording would use them. The extractor is local and goes away afterwards; the models it
// ran are the shared ones.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
  const PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
  const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, transform,
                                            config_);
  SegmentationOutput silentWindow;
  silentWindow.logProbs = WindowMatrices::fromNested({{{0.0f}}});
  // The audio is silent but the weight is 1.0: a mask of zeros would be rejected in processChunk
  // before reaching the embedding and PLDA models. One active frame out of one passes the 20%
  // share, and one active speaker is no overlap.
  silentWindow.speakerWeights = WindowMatrices::fromNested({{{1.0f}}});
  silentWindow.numChunks = 1;
  silentWindow.numFrames = 1;
  silentWindow.numSpeakers = 1;
  silentWindow.chunkOffsets = {0.0};
  // The single frame spans the whole window. The lower bound of 0.001 keeps the duration positive
  // even for a configured window of 0 seconds.
  silentWindow.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
  extractor.extractEmbeddings(std::vector<float>(config_.samplesPerWindow(), 0.0f), silentWindow);
}

}  // namespace sonarelle
