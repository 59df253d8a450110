/*
 * Builds the segmentation and embedding model pair by one of two routes: through the model hub,
 * which looks the models up by name, or straight from two given model paths. downloadIfNeeded and
 * the directory form of load both end in download, so a change there reaches all three. Both
 * routes fall back on defaultConfiguration and store their own elapsed time in
 * compilationDuration. The functions are static and keep no state here between calls.
 */
#include "Diarizer/Core/DiarizerModels.h"

#include <chrono>
#include <vector>

#include "Diarizer/Core/DiarizerError.h"
#include "Foundation/Environment.h"
#include "ModelNames/DiarizerModelNames.h"
#include "ModelNames/Repo.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"

namespace sonarelle {

const std::set<std::string>& DiarizerModels::requiredModelNames() {
  return ModelNames::Diarizer::requiredModels();
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

DiarizerModels DiarizerModels::download(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<platform::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler) {
  AppLogger("DiarizerModels").info("Checking for diarizer models...");
  const auto start = std::chrono::steady_clock::now();
  // value_or evaluates its argument even when the caller gave a directory, so the default folder
  // is worked out on every call; the same holds for the default configuration below.
  const std::filesystem::path folder = directory.value_or(defaultModelsDirectory());
  const platform::MLModelConfiguration chosen = configuration.value_or(defaultConfiguration());

  const std::set<std::string>& names = requiredModelNames();
  // The hub receives the parent folder and the repo, not the folder itself: /m/x is passed on as
  // /m. A path with a trailing separator has an empty last component, so /m/x/ is passed on as
  // /m/x.
  ModelHub::LoadedModels loaded = ModelHub::loadModels(
      Repo::diarizer, std::vector<std::string>(names.begin(), names.end()), folder.parent_path(),
      chosen.computeUnits, std::nullopt, DownloadConfig::default_(), progressHandler);
  const auto segmentation = loaded.find(std::string(ModelNames::Diarizer::segmentationFile));
  const auto embedding = loaded.find(std::string(ModelNames::Diarizer::embeddingFile));
  // Both lookups are tested before either iterator is dereferenced, so a half-filled pair is never
  // returned.
  if (segmentation == loaded.end() || embedding == loaded.end()) {
    throw DiarizerError(DiarizerError::Kind::modelDownloadFailed);
  }
  DiarizerModels models;
  models.segmentationModel = segmentation->second;
  models.embeddingModel = embedding->second;
  // steady_clock is monotonic, so a change of the wall clock during a long download cannot distort
  // the duration.
  models.compilationDuration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return models;
}

DiarizerModels DiarizerModels::downloadIfNeeded(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<platform::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler) {
  return download(directory, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<platform::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler) {
  return download(directory.value_or(defaultModelsDirectory()), configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(
    const std::filesystem::path& localSegmentationModel,
    const std::filesystem::path& localEmbeddingModel,
    const std::optional<platform::MLModelConfiguration>& configuration) {
  AppLogger("DiarizerModels").info("Loading predownloaded models");
  const platform::MLModelConfiguration chosen = configuration.value_or(defaultConfiguration());
  const auto start = std::chrono::steady_clock::now();
  DiarizerModels models;
  // The whole configuration reaches the loader on this route, including the low-precision flag,
  // whereas download passes on only the compute units.
  models.segmentationModel = platform::MLModel::load(localSegmentationModel, chosen);
  models.embeddingModel = platform::MLModel::load(localEmbeddingModel, chosen);
  models.compilationDuration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return models;
}

platform::MLModelConfiguration DiarizerModels::defaultConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  configuration.computeUnits = platform::environmentValue("CI")
                                   ? platform::MLComputeUnits::cpuAndNeuralEngine
                                   : platform::MLComputeUnits::all;
  return configuration;
}

}  // namespace sonarelle
