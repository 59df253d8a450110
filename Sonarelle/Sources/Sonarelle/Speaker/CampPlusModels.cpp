#include "Speaker/CampPlusModels.h"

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
  static const AppLogger instance("CampPlusModels");
  return instance;
}

std::shared_ptr<platform::MLModel> loadNamed(const std::filesystem::path& folder, std::string_view name,
                                             platform::MLComputeUnits computeUnits) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  std::shared_ptr<platform::MLModel> model = ModelPackageLoader::loadCompiledOrPackage(folder, name, configuration);
  if (model == nullptr) throw ASRError::processingFailed("CAM++ model not found: " + std::string(name));
  return model;
}

}  // namespace

CampPlusModels::CampPlusModels(std::shared_ptr<platform::MLModel> preprocessor, std::shared_ptr<platform::MLModel> model)
    : preprocessor_(std::move(preprocessor)), model_(std::move(model)) {}

std::filesystem::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
  const std::filesystem::path root = MLModelConfigurationUtils::modelsRootFallingBackToTemporary();
  const std::filesystem::path folder = root / std::string(Repo(Repo::campPlus).folderName());
  if (force) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  } else if (modelsExist(folder)) {
    logger().info("CAM++ models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading CAM++ models from HuggingFace...");
  ModelHub::download(Repo::campPlus, root, std::nullopt, {}, DownloadConfig::default_(), progressHandler,
                     std::nullopt);
  return folder;
}

CampPlusModels CampPlusModels::load(const std::filesystem::path& folder) {
  std::shared_ptr<platform::MLModel> preprocessor =
      loadNamed(folder, ModelNames::CampPlus::preprocessor, platform::MLComputeUnits::cpuOnly);
  std::shared_ptr<platform::MLModel> model =
      loadNamed(folder, ModelNames::CampPlus::model, platform::MLComputeUnits::cpuAndGPU);
  logger().info("Loaded CAM++ speaker-embedding models");
  return CampPlusModels(std::move(preprocessor), std::move(model));
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  return load(download(false, progressHandler));
}

bool CampPlusModels::modelsExist(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::exists(folder / ModelNames::CampPlus::preprocessorFile, error) &&
         std::filesystem::exists(folder / ModelNames::CampPlus::modelFile, error);
}

}  // namespace sonarelle
