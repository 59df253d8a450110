/*
 * Keeps a repository's cache folder filled and loads models from it, deciding after a failed load
 * whether a fresh copy could help. Both loading paths take the same course: ensureFiles compares
 * the folder with the wanted names and calls download() for what is absent, the load runs, and
 * shouldRecover judges the error. If it agrees, the cache is purged and the sequence runs a second
 * and last time, after which a size comparison goes to the log. The shared state, meaning the
 * session and the offline switch, lives in HFClient, and the switch is read again at each decision
 * rather than once per load.
 */
#include "Shared/Download/ModelHub.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "Foundation/Directories.h"
#include "Foundation/FileManager.h"
#include "ModelNames/ModelNames.h"
#include "ModelRegistry/ModelRegistry.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/ModelNotSupportedError.h"
#include "Networking/URLSession.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/FileDownloader.h"
#include "Shared/Download/HFClient.h"
#include "Shared/Download/ModelCache.h"
#include "Shared/Download/ModelCachePreservingError.h"
#include "Shared/Download/RemoteFile.h"
#include "Shared/Download/RetryPolicy.h"
#include "Shared/Download/RevisionMarker.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/SystemInfo.h"

namespace fs = std::filesystem;

namespace sonarelle::ModelHub {

namespace {

// Seconds an authorised in-memory request may stay idle.
constexpr double kFetchTimeout = 1800;

fs::path repositoryFolder(Repo repo, const fs::path& directory) {
  return directory / std::string(repo.folderName());
}

// Maps the revision the same way as download() does, so the folder's marker is compared with the
// string that the download prepared the folder for.
std::string revisionOf(Repo repo) {
  return ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
}

// ["a", "b"]
std::string formatted(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + names[i] + "\"";
  }
  return text + "]";
}

// The names of `names` that are missing or incomplete in the folder; all of them when its marker
// names another revision, or is absent for a pinned one. Sorted.
std::vector<std::string> missingFiles(Repo repo, const fs::path& folder,
                                      const std::set<std::string>& names) {
  const std::string revision = revisionOf(repo);
  const RevisionMarker::State marker = RevisionMarker::state(folder, revision);
  // A folder without a marker is accepted only for "main". With a pinned revision there is no
  // proof of which revision the files came from, so every name counts as missing even if its files
  // exist.
  const bool markerAccepted = marker == RevisionMarker::State::matching ||
                              (marker == RevisionMarker::State::absent && revision == "main");
  if (markerAccepted) return ModelCache::incompleteFiles(folder, names);
  return {names.begin(), names.end()};
}

// Downloads the repository when `names` are not all present. Returns whether they already were.
bool ensureFiles(Repo repo, const fs::path& directory, const std::set<std::string>& names,
                 std::optional<std::string_view> variant,
                 const std::set<std::string>& additionalNames, const DownloadConfig& config,
                 const DownloadProgressHandler& progressHandler) {
  const fs::path folder = repositoryFolder(repo, directory);
  const std::vector<std::string> missing = missingFiles(repo, folder, names);
  if (missing.empty()) {
    logger().info("Found " + std::string(repo.folderName()) + " locally, no download needed");
    return true;
  }
  // The offline test comes after the presence check, so a complete cache still loads offline and
  // only an incomplete one is an error.
  if (offlineMode()) {
    logger().error("Offline mode: required models missing or incomplete at " + folder.string() +
                   ": " + formatted(missing));
    throw DownloadError::modelMissing(std::string(repo.folderName()), missing);
  }
  logger().info("Models missing or incomplete in cache at " + folder.string() + ": " +
                formatted(missing));
  // Passing no session configuration makes the download list over the shared session. It throws if
  // a required name is still absent afterwards, so a normal return means the load may go ahead.
  download(repo, directory, variant, additionalNames, config, progressHandler, std::nullopt);
  return false;
}

// Whether `error` says the model is fine but cannot run here, so a fresh download cannot help.
bool preservesCache(const std::exception_ptr& error) {
  // Rethrowing is the way to learn the type behind an exception_ptr. The pointer must not be null,
  // because rethrowing a null one is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const platform::ModelNotSupportedError&) {
    // An unsupported model always keeps the cache, whereas an error of the interface type below
    // decides for itself through preservesModelCache().
    return true;
  } catch (const ModelCachePreservingError& preserving) {
    return preserving.preservesModelCache();
  } catch (...) {
    return false;
  }
}

// The rules that keep the cache after a first failed load, each with its log line. True when
// the caller should delete and download again.
bool shouldRecover(const std::exception_ptr& error) {
  const std::string description = localizedDescriptionOf(error);
  // Offline is tested first because it applies to every error: files deleted now could not be
  // fetched again. keepsCacheAfterFailedLoad repeats these four rules without the logging, so a
  // change to one belongs in both.
  if (offlineMode()) {
    logger().warning("Offline mode: load failed and re-download blocked. " + description);
    return false;
  }
  if (RetryPolicy::isCancellation(error)) {
    logger().info("Load cancelled; preserving model cache. " + description);
    return false;
  }
  // A network error says nothing against the files already stored, and keeping them lets the next
  // download skip those that are complete.
  if (RetryPolicy::isRetryable(error)) {
    logger().warning(
        "Load failed with transient network error; preserving model cache for resume. " +
        description);
    return false;
  }
  if (preservesCache(error)) {
    logger().warning("Load failed for a reason outside the model cache; preserving it. " +
                     description);
    return false;
  }
  logger().warning("First load failed: " + description);
  return true;
}

// Two decimals, so 0.01234 seconds becomes "12.34".
std::string milliseconds(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", seconds * 1000);
  return text;
}

// The handler is optional, and calling an empty std::function would throw std::bad_function_call.
void report(const DownloadProgressHandler& handler, double fraction, DownloadPhase phase) {
  if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

}  // namespace

const AppLogger& logger() {
  // The logger is created once, even with several threads arriving together, and is never deleted,
  // so code running during static destruction can still log.
  static const AppLogger* const instance = new AppLogger("DownloadUtils");
  return *instance;
}

bool offlineMode() { return HFClient::offlineMode(); }

bool keepsCacheAfterFailedLoad(const std::exception_ptr& error) {
  return offlineMode() || RetryPolicy::isCancellation(error) || RetryPolicy::isRetryable(error) ||
         preservesCache(error);
}

void setOfflineMode(bool enabled) { HFClient::setOfflineMode(enabled); }

const std::shared_ptr<platform::URLSession>& session() { return HFClient::session(); }

LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                            const fs::path& directory, platform::MLComputeUnits computeUnits,
                            std::optional<std::string_view> variant, const DownloadConfig& config,
                            const DownloadProgressHandler& progressHandler) {
  SystemInfo::logOnce(logger());
  platform::FileManager::createDirectory(directory, true);

  // The whole catalogue for the variant must be present, even when only some of it is loaded. With
  // a catalogue of A and B and modelNames B and C, `extra` is C and `checked` is A, B and C. Only
  // `extra` is handed on, because download() adds the catalogue itself.
  const std::set<std::string> catalogue = ModelNames::getRequiredModelNames(repo, variant);
  std::set<std::string> extra;
  for (const auto& name : modelNames) {
    if (!catalogue.contains(name)) extra.insert(name);
  }
  std::set<std::string> checked = catalogue;
  checked.insert(extra.begin(), extra.end());
  // A download reports the range up to 0.5 by itself. When nothing was fetched, this single report
  // brings the handler to the same point.
  if (ensureFiles(repo, directory, checked, variant, extra, config, progressHandler)) {
    report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
  }

  const platform::MLModelConfiguration configuration =
      MLModelConfigurationUtils::defaultConfiguration(computeUnits);
  const fs::path folder = repositoryFolder(repo, directory);
  // With no model names this is 0, but the division below sits inside a loop that then never runs,
  // so an empty request returns an empty map.
  const double count = static_cast<double>(modelNames.size());
  LoadedModels models;
  for (std::size_t i = 0; i < modelNames.size(); ++i) {
    const std::string& name = modelNames[i];
    const fs::path url = folder / name;
    // The layout is checked before the runtime sees the path, so a damaged folder is reported as a
    // layout error and not as a load error of the runtime.
    ModelCache::validateCompiledModelLayout(url, name);
    // Compiling fills the upper half of the progress. With four models the reports are 0.5, 0.625,
    // 0.75 and 0.875, each sent before its model is loaded.
    report(progressHandler, 0.5 + (static_cast<double>(i) * 0.5) / count,
           DownloadPhase::compiling(name));
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<platform::MLModel> model = platform::MLModel::load(url, configuration);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // A name listed twice is loaded twice and the later model stays, so the map can hold fewer
    // entries than modelNames.
    models[name] = std::move(model);
    logger().info("Compiled model " + name + " in " + milliseconds(elapsed.count()) +
                  " ms :: " + SystemInfo::summary());
  }
  report(progressHandler, 1.0, DownloadPhase::compiling(""));
  return models;
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                        const fs::path& directory, platform::MLComputeUnits computeUnits,
                        std::optional<std::string_view> variant, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler) {
  SystemInfo::logOnce(logger());
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config,
                          progressHandler);
  } catch (...) {
    // Must stay inside the handler: both current_exception() and the bare throw need the active
    // exception. Leaving the handler normally is what leads to the recovery below.
    if (!shouldRecover(std::current_exception())) throw;
  }

  std::string joined;
  for (const auto& name : modelNames) joined += (joined.empty() ? "" : ", ") + name;
  logger().info("Deleting " + joined + " and re-downloading\u2026");
  // Only the named models are deleted. The next attempt finds them missing, and its download skips
  // the files of other models that are still in place.
  ModelCache::purgeCorruptedFiles(modelNames, repositoryFolder(repo, directory));
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config,
                          progressHandler);
  } catch (...) {
    // A cancelled caller should not wait for the hub listing that the diagnosis needs.
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(modelNames.begin(), modelNames.end());
    logLoadFailureSizeDiagnosis(repo, directory, required);
    throw;
  }
}

void detail::loadWithRecovery(Repo repo, const fs::path& directory,
                              const std::set<std::string>& requiredFiles,
                              std::optional<std::string_view> variant, const DownloadConfig& config,
                              const DownloadProgressHandler& progressHandler,
                              const std::function<void()>& load) {
  SystemInfo::logOnce(logger());
  const std::set<std::string> catalogue = ModelNames::getRequiredModelNames(repo, variant);
  std::set<std::string> additional;
  for (const auto& name : requiredFiles) {
    if (!catalogue.contains(name)) additional.insert(name);
  }

  // Only `requiredFiles` are checked here, not the full catalogue as in loadModelsOnce. The call
  // stands outside the try block, so a failed download goes straight to the caller and never
  // causes a purge.
  ensureFiles(repo, directory, requiredFiles, variant, additional, config, progressHandler);
  try {
    load();
    return;
  } catch (...) {
    if (!shouldRecover(std::current_exception())) throw;
  }

  logger().info("Deleting cache and re-downloading\u2026");
  // `load` is opaque, so there is no telling which file it failed on, and the whole repository
  // folder goes.
  ModelCache::purgeCorruptedCache(repositoryFolder(repo, directory));
  ensureFiles(repo, directory, requiredFiles, variant, additional, config, progressHandler);
  try {
    load();
  } catch (...) {
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    logLoadFailureSizeDiagnosis(repo, directory, requiredFiles);
    throw;
  }
}

void logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory,
                                 const std::set<std::string>& requiredFiles) {
  if (offlineMode()) return;
  const std::optional<std::string_view> subPath = repo.subPath();
  std::vector<std::string> patterns;
  for (const auto& name : requiredFiles) {
    // With sub-path "int8" the name "A.mlmodelc" becomes "int8/A.mlmodelc", the form in which the
    // hub lists paths.
    patterns.push_back(subPath ? std::string(*subPath) + "/" + name : name);
  }
  const auto include = [&patterns](const std::string& path, bool isDirectory) {
    for (const auto& p : patterns) {
      // The added slash stops "A.mlmodelc" from also matching "A.mlmodelc2". The next test admits
      // parent folders, since the listing must pass through "int8" to reach "int8/A.mlmodelc".
      if (path == p || path.starts_with(p + "/")) return true;
      if (isDirectory && p.starts_with(path + "/")) return true;
    }
    return false;
  };

  const fs::path folder = repositoryFolder(repo, directory);
  std::vector<RemoteFile> listed;
  std::vector<std::string> undersized;
  // The diagnosis is an extra: a failed listing is only logged, so the caller can still rethrow
  // the load error that matters.
  try {
    listed = HFTreeLister::listTree(repo.remotePath(), revisionOf(repo), subPath.value_or(""),
                                    include, HFTreeLister::fetch(HFClient::session()));
    undersized = ModelCache::undersizedFiles(listed, folder, subPath);
  } catch (const std::exception& error) {
    logger().warning("Load-failure size diagnosis unavailable: " + localizedDescriptionOf(error));
    return;
  }

  const std::string folderName(repo.folderName());
  if (!undersized.empty()) {
    std::string joined;
    for (const auto& entry : undersized) joined += (joined.empty() ? "" : ", ") + entry;
    logger().error("Load still failing and " + std::to_string(undersized.size()) + " " +
                   folderName +
                   " file(s) are smaller than their published HuggingFace size \u2014 the cache "
                   "is truncated; clear it (ModelHub.clearCache) and re-download: " +
                   joined);
    return;
  }
  logger().error("Load still failing but all " + std::to_string(listed.size()) + " required " +
                 folderName +
                 " files match their published HuggingFace sizes \u2014 the download is intact "
                 "and re-downloading cannot fix this. The model likely cannot run on this "
                 "hardware/OS (see issue #828); try a different precision or variant.");
}

void clearCache(Repo repo, const fs::path& directory) {
  try {
    platform::FileManager::removeItem(repositoryFolder(repo, directory));
  } catch (const std::exception&) {
  }
}

void clearAllCaches() {
  for (const fs::path& cache : {platform::applicationSupportDirectory() / "Sonarelle" / "Models",
                                platform::homeDirectory() / ".cache" / "sonarelle"}) {
    // Each folder has its own try block, so failing to remove the first does not spare the second.
    try {
      platform::FileManager::removeItem(cache);
    } catch (const std::exception&) {
    }
  }
  logger().info("All model caches cleared");
}

platform::Data fetchFile(const platform::URL& url, const std::string& description, int maxAttempts,
                         double minBackoff) {
  return FileDownloader::fetchData(url, description, maxAttempts, minBackoff);
}

std::pair<platform::Data, platform::HTTPURLResponse> fetchWithAuth(const platform::URL& url) {
  if (offlineMode()) {
    throw DownloadError::networkDisabled("fetchWithAuth(" + url.absoluteString() + ")");
  }
  // There is one attempt and no look at the status, so the caller must check the response before
  // using the body.
  return HFClient::session()->data(HFClient::authorizedRequest(url, kFetchTimeout));
}

}  // namespace sonarelle::ModelHub
