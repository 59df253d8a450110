/*
 * Works out where one repository's models live on disk, fetches them when they are incomplete and
 * loads them by name. Paths start at modelsRoot, which is worked out afresh on each call from the
 * installed override or the platform's directory, so a path obtained earlier does not follow a
 * later override. download asks modelsExist before handing over to ModelHub, while loadModel uses
 * the folder it is given and fetches nothing. The override is the one piece of mutable state
 * shared here, and its mutex guards it.
 */
#include "Shared/HubModelFolder.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/Directories.h"
#include "ModelNames/ModelNames.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

// Set while an override lives: the Application Support directory it stands for, or none.
std::optional<std::optional<std::filesystem::path>>& installedOverride() {
  // The outer optional says whether an override is installed, the inner one whether it names a
  // directory. An engaged outer holding an empty inner therefore means "pretend there is none".
  static std::optional<std::optional<std::filesystem::path>> directory;
  return directory;
}

std::optional<std::filesystem::path> applicationSupport() {
  {
    // The lock covers only the copy of the override; the platform lookup below runs without it.
    std::lock_guard lock(overrideMutex());
    if (installedOverride()) return *installedOverride();
  }
  std::filesystem::path directory = platform::applicationSupportDirectory();
  // An empty path must become none, or modelsRoot would build a relative path instead of falling
  // back to the temporary directory.
  if (directory.empty()) return std::nullopt;
  return directory;
}

}  // namespace

HubModelFolder::HubModelFolder(Repo repo, std::string engine, const AppLogger& logger)
    : repo_(repo), engine_(std::move(engine)), logger_(logger) {}

std::filesystem::path HubModelFolder::modelsRoot() {
  const std::optional<std::filesystem::path> support = applicationSupport();
  return (support ? *support : platform::temporaryDirectory()) / "Sonarelle" / "Models";
}

std::filesystem::path HubModelFolder::folder() const {
  return modelsRoot() / std::string(repo_.folderName());
}

bool HubModelFolder::modelsExist(const std::filesystem::path& folder) const {
  std::error_code error;
  for (const std::string& file : ModelNames::getRequiredModelNames(repo_, std::nullopt)) {
    // With the error_code overload, a check that fails counts as a missing model instead of
    // throwing.
    if (!std::filesystem::exists(folder / file, error)) return false;
  }
  return true;
}

std::filesystem::path HubModelFolder::download(bool force, const DownloadProgressHandler& progressHandler) const {
  // The root is read once, so the folder checked and the root given to ModelHub agree even if an
  // override changes in between.
  const std::filesystem::path root = modelsRoot();
  const std::filesystem::path folder = root / std::string(repo_.folderName());
  if (force) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  } else if (modelsExist(folder)) {
    logger_.info(engine_ + " models already present at: " + folder.string());
    return folder;
  }
  logger_.info("Downloading " + engine_ + " models from HuggingFace...");
  ModelHub::download(repo_, root, std::nullopt, {}, DownloadConfig::default_(), progressHandler, std::nullopt);
  return folder;
}

std::shared_ptr<platform::MLModel> HubModelFolder::loadModel(const std::filesystem::path& folder,
                                                             std::string_view name,
                                                             platform::MLComputeUnits computeUnits) const {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  std::shared_ptr<platform::MLModel> model = ModelPackageLoader::loadCompiledOrPackage(folder, name, configuration);
  if (model == nullptr) throw ASRError::processingFailed(engine_ + " model not found: " + std::string(name));
  return model;
}

HubModelFolder::ApplicationSupportOverride::ApplicationSupportOverride(std::optional<std::filesystem::path> directory) {
  std::lock_guard lock(overrideMutex());
  // Engaging the outer optional in place records a directory of none as an override in its own
  // right, and exchange keeps the enclosing one for the destructor.
  previous_ = std::exchange(installedOverride(),
                            std::optional<std::optional<std::filesystem::path>>(std::in_place, std::move(directory)));
}

HubModelFolder::ApplicationSupportOverride::~ApplicationSupportOverride() {
  std::lock_guard lock(overrideMutex());
  // Restoring is right only in reverse order of construction: an outer override destroyed first
  // would have its value put back by the inner one.
  installedOverride() = std::move(previous_);
}

}  // namespace sonarelle
