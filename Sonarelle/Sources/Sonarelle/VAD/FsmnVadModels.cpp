/*
 * Ties the FSMN-VAD model pair to one hub folder object that does the finding, downloading,
 * checking and loading; downloadAndLoad passes the path returned by download to load, which builds
 * the pair.
 */
#include "VAD/FsmnVadModels.h"

#include <utility>

#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/HubModelFolder.h"

namespace sonarelle {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("FsmnVadModels");
  return instance;
}

// Built once on first use, even when threads race here. Its initializer calls logger(), so the
// logger is complete before the folder and is destroyed after it at exit.
const HubModelFolder& hubFolder() {
  static const HubModelFolder folder(Repo::fsmnVad, "FSMN-VAD", logger());
  return folder;
}

}  // namespace

FsmnVadModels::FsmnVadModels(std::shared_ptr<platform::MLModel> preprocessor,
                             std::shared_ptr<platform::MLModel> scorer)
    : preprocessor_(std::move(preprocessor)), scorer_(std::move(scorer)) {}

std::filesystem::path FsmnVadModels::modelFolder() { return hubFolder().folder(); }

std::filesystem::path FsmnVadModels::download(bool force,
                                              const DownloadProgressHandler& progressHandler) {
  return hubFolder().download(force, progressHandler);
}

FsmnVadModels FsmnVadModels::load(const std::filesystem::path& folder) {
  std::shared_ptr<platform::MLModel> preprocessor = hubFolder().loadModel(
      folder, ModelNames::FsmnVad::preprocessor, platform::MLComputeUnits::cpuOnly);
  // If this load throws, the local preprocessor pointer is dropped during unwinding, so a caller
  // gets both models or none, and the success message below is not logged.
  std::shared_ptr<platform::MLModel> scorer = hubFolder().loadModel(
      folder, ModelNames::FsmnVad::scorer, platform::MLComputeUnits::cpuAndNeuralEngine);
  logger().info("Loaded FSMN-VAD models");
  return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
  return load(download(false, progressHandler));
}

bool FsmnVadModels::modelsExist(const std::filesystem::path& folder) {
  return hubFolder().modelsExist(folder);
}

}  // namespace sonarelle
