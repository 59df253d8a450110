/*
 * Settles where a recogniser's models live, fetches them when needed and opens them by name.
 * download returns the repo's folder under the shared models root, whether reused or newly filled,
 * and loadModel can then take that folder as its directory.
 */
#include "ASR/Shared/RecogniserModelFolder.h"

#include <system_error>

#include "ASR/Parakeet/AsrTypes.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelCache.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle::RecogniserModelFolder {

std::filesystem::path modelsRoot() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::shared_ptr<platform::MLModel> loadModel(const std::filesystem::path& directory,
                                             std::string_view name,
                                             platform::MLComputeUnits computeUnits,
                                             std::string_view engine) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  auto model = ModelPackageLoader::loadCompiledOrPackage(directory, name, configuration);
  // Only a null result is translated into this error; an exception from the loader reaches the
  // caller unchanged.
  if (!model) {
    throw ASRError::processingFailed(std::string(engine) + " model not found: " + std::string(name));
  }
  return model;
}

std::filesystem::path download(Repo repo, const std::set<std::string>& requiredFiles,
                               std::optional<std::string_view> variant, bool force,
                               const DownloadProgressHandler& progressHandler,
                               std::string_view engine, const AppLogger& logger) {
  const std::filesystem::path root = modelsRoot();
  const std::filesystem::path directory = root / std::string(repo.folderName());
  const std::string name(engine);
  if (force) {
    std::error_code ignored;
    // The error_code overload reports a failed deletion instead of throwing, and the code is
    // dropped, so the download goes ahead either way.
    std::filesystem::remove_all(directory, ignored);
  } else if (ModelCache::incompleteFiles(directory, requiredFiles).empty()) {
    logger.info(name + " models already present at: " + directory.string());
    return directory;
  }
  logger.info("Downloading " + name + " models from HuggingFace...");
  // The hub is given the root, not the repo's folder, so the returned path relies on it filling
  // folderName() beneath that root.
  ModelHub::download(repo, root, variant, {}, DownloadConfig::default_(), progressHandler, std::nullopt);
  logger.info("Successfully downloaded " + name + " models");
  return directory;
}

}  // namespace sonarelle::RecogniserModelFolder
