#include "VAD/FsmnVadModels.h"

#include <string>
#include <system_error>
#include <utility>

#include "ASR/Parakeet/AsrTypes.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("FsmnVadModels");
  return instance;
}

std::shared_ptr<platform::MLModel> loadNamed(const std::filesystem::path& folder,
                                             std::string_view name,
                                             platform::MLComputeUnits computeUnits) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  std::shared_ptr<platform::MLModel> model =
      ModelPackageLoader::loadCompiledOrPackage(folder, name, configuration);
  if (model == nullptr) throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(name));
  return model;
}

}  // namespace

FsmnVadModels::FsmnVadModels(std::shared_ptr<platform::MLModel> preprocessor,
                             std::shared_ptr<platform::MLModel> scorer)
    : preprocessor_(std::move(preprocessor)), scorer_(std::move(scorer)) {}

std::filesystem::path FsmnVadModels::modelFolder() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::fsmnVad);
}

std::filesystem::path FsmnVadModels::download(bool force,
                                              const DownloadProgressHandler& progressHandler) {
  const std::filesystem::path root = MLModelConfigurationUtils::defaultModelsDirectory();
  const std::filesystem::path folder = modelFolder();
  if (force) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  } else if (modelsExist(folder)) {
    logger().info("FSMN-VAD models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading FSMN-VAD models from HuggingFace...");
  ModelHub::download(Repo::fsmnVad, root, std::nullopt, {}, DownloadConfig::default_(),
                     progressHandler, std::nullopt);
  return folder;
}

FsmnVadModels FsmnVadModels::load(const std::filesystem::path& folder) {
  std::shared_ptr<platform::MLModel> preprocessor =
      loadNamed(folder, ModelNames::FsmnVad::preprocessor, platform::MLComputeUnits::cpuOnly);
  std::shared_ptr<platform::MLModel> scorer =
      loadNamed(folder, ModelNames::FsmnVad::scorer, platform::MLComputeUnits::cpuAndNeuralEngine);
  logger().info("Loaded FSMN-VAD models");
  return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  return load(download(false, progressHandler));
}

bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::exists(folder / ModelNames::FsmnVad::preprocessorFile, error) &&
         std::filesystem::exists(folder / ModelNames::FsmnVad::scorerFile, error);
}

}  // namespace sonarelle
