#include "Diarizer/Core/DiarizerModels.h"

#include <chrono>

#include "Foundation/Directories.h"
#include "Foundation/Environment.h"
#include "ModelNames/DiarizerModelNames.h"
#include "ModelNames/Repo.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

const std::set<std::string>& DiarizerModels::requiredModelNames() {
  return ModelNames::Diarizer::requiredModels();
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return platform::applicationSupportDirectory() / "Sonarelle" / "Models" /
         std::string(Repo(Repo::diarizer).folderName());
}

DiarizerModels DiarizerModels::load(
    const std::filesystem::path& localSegmentationModel,
    const std::filesystem::path& localEmbeddingModel,
    const std::optional<platform::MLModelConfiguration>& configuration) {
  AppLogger("DiarizerModels").info("Loading predownloaded models");
  const platform::MLModelConfiguration chosen = configuration.value_or(defaultConfiguration());
  const auto start = std::chrono::steady_clock::now();
  DiarizerModels models;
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
