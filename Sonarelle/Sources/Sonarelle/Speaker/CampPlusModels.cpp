/*
 * Fetches the two speaker-embedding models and loads them into a pair that shares ownership of
 * both. The file work is delegated to one hub folder object, created on first use, so download,
 * existence check and loading agree on the repository. A pair from load() exists only if both
 * models loaded, because an exception from either leaves before it is built.
 */
#include "Speaker/CampPlusModels.h"

#include <utility>

#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/HubModelFolder.h"

namespace sonarelle {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("CampPlusModels");
  return instance;
}

const HubModelFolder& hubFolder() {
  // Calling logger() here finishes the logger's construction before the folder's, so at exit the
  // logger is destroyed after the folder.
  static const HubModelFolder folder(Repo::campPlus, "CAM++", logger());
  return folder;
}

}  // namespace

CampPlusModels::CampPlusModels(std::shared_ptr<platform::MLModel> preprocessor, std::shared_ptr<platform::MLModel> model)
    : preprocessor_(std::move(preprocessor)), model_(std::move(model)) {}

std::filesystem::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
  return hubFolder().download(force, progressHandler);
}

CampPlusModels CampPlusModels::load(const std::filesystem::path& folder) {
  std::shared_ptr<platform::MLModel> preprocessor =
      hubFolder().loadModel(folder, ModelNames::CampPlus::preprocessor, platform::MLComputeUnits::cpuOnly);
  std::shared_ptr<platform::MLModel> model =
      hubFolder().loadModel(folder, ModelNames::CampPlus::model, platform::MLComputeUnits::cpuAndGPU);
  logger().info("Loaded CAM++ speaker-embedding models");
  return CampPlusModels(std::move(preprocessor), std::move(model));
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  // Unforced, so a folder that is already complete is reused.
  return load(download(false, progressHandler));
}

bool CampPlusModels::modelsExist(const std::filesystem::path& folder) { return hubFolder().modelsExist(folder); }

}  // namespace sonarelle
