// ModelHub is how the toolkit's engines get their models: it checks a repository folder of the
// model cache, downloads what is missing from the model hub, loads the models and, when a first
// load fails for a reason inside the cache, deletes the cached files, downloads them once more
// and loads again.
//
// Life cycle of one load: loadModels (or loadWithRecovery with a loader of the caller's) checks
// {directory}/{Repo::folderName()} against the revision marker and the required names, downloads
// the repository's files one at a time when something is missing, and loads. The folder download
// fetches one sub-folder of a repository with several files in flight.
//
// Every operation blocks the calling task and may run on any thread; progress handlers and
// loaders are called from the calling task and from transfer threads. Nothing here coordinates
// two calls working on the same repository folder. While offline mode is on, nothing here touches
// the network.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Foundation/Data.h"
#include "Foundation/URL.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Networking/HTTPURLResponse.h"
#include "Networking/URLSessionConfiguration.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/DownloadProgress.h"
#include "Shared/Download/HFTreeLister.h"

namespace platform {
class MLModel;
class URLSession;
}  // namespace platform

namespace sonarelle {

class AppLogger;

namespace ModelHub {

// The hub's logger, category "DownloadUtils", made on first use under the default subsystem of
// that moment.
const AppLogger& logger();

// A view of HFClient's process-wide offline switch; starts off.
bool offlineMode();
void setOfflineMode(bool enabled);

// The shared hub session (HFClient::session()).
const std::shared_ptr<platform::URLSession>& session();

// ---- Loading -------------------------------------------------------------------------------

using LoadedModels = std::map<std::string, std::shared_ptr<platform::MLModel>>;

// One load attempt without recovery: makes sure the catalogue's names for `variant` and
// `modelNames` are present in {directory}/{folder name} (downloading what is missing), then
// loads each named model with `computeUnits` and returns them by name. For load steps of
// loadWithRecovery; throws like loadModels.
LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                            const std::filesystem::path& directory,
                            platform::MLComputeUnits computeUnits,
                            std::optional<std::string_view> variant = std::nullopt,
                            const DownloadConfig& config = DownloadConfig::default_(),
                            const DownloadProgressHandler& progressHandler = {});

// Loads the compiled models `modelNames` ("<name>.mlmodelc") of `repo` from
// {directory}/{folder name}, downloading first what the catalogue's names for `variant` and
// `modelNames` leave missing, and returns them by name. When the attempt fails other than
// offline, cancelled, transiently or for a reason outside the cache (a model that is valid but
// not supported here), the named models are deleted and the attempt made once more; after a
// second failure the local sizes are compared with the hub's in the log. Progress: 0.5 when
// nothing had to be downloaded, then 0.5 + 0.5 i / n before model i and 1.0 at the end. Throws
// DownloadError::modelMissing when offline with files missing, the download's errors, layout
// FileErrors and the runtime's load errors.
LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                        const std::filesystem::path& directory,
                        platform::MLComputeUnits computeUnits,
                        std::optional<std::string_view> variant = std::nullopt,
                        const DownloadConfig& config = DownloadConfig::default_(),
                        const DownloadProgressHandler& progressHandler = {});

// Whether the load recovery keeps the cache after a first load failed with `error`: in offline
// mode, for a cancellation, a transient network error, or a failure the cached files cannot
// cause. Callers with a recovery of their own follow the same rules. Logs nothing.
bool keepsCacheAfterFailedLoad(const std::exception_ptr& error);

namespace detail {
// loadWithRecovery with the result kept by `load` itself.
void loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                      const std::set<std::string>& requiredFiles,
                      std::optional<std::string_view> variant, const DownloadConfig& config,
                      const DownloadProgressHandler& progressHandler,
                      const std::function<void()>& load);
}  // namespace detail

// Makes sure `requiredFiles` are present in {directory}/{folder name} (downloading when they
// are not), then returns what `load()` returns. When `load` fails other than offline, cancelled,
// transiently or for a reason outside the cache, the whole repository folder is deleted,
// downloaded again and `load` called a second time, whose error (after the size diagnosis) is
// thrown. `load` reads the models itself and may be called twice.
template <class Load>
std::invoke_result_t<Load&> loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                                             const std::set<std::string>& requiredFiles,
                                             std::optional<std::string_view> variant,
                                             const DownloadConfig& config,
                                             const DownloadProgressHandler& progressHandler,
                                             Load&& load) {
  using T = std::invoke_result_t<Load&>;
  if constexpr (std::is_void_v<T>) {
    detail::loadWithRecovery(repo, directory, requiredFiles, variant, config, progressHandler,
                             [&] { load(); });
  } else {
    std::optional<T> result;
    detail::loadWithRecovery(repo, directory, requiredFiles, variant, config, progressHandler,
                             [&] { result.emplace(load()); });
    return std::move(*result);
  }
}

// Logs, after a second failed load, whether the hub publishes larger files than the cache
// holds for `requiredFiles`. Never throws; does nothing in offline mode.
void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                 const std::set<std::string>& requiredFiles);

// Removes {directory}/{folder name}; failures are ignored.
void clearCache(Repo repo, const std::filesystem::path& directory);
// Removes <Application Support>/Sonarelle/Models and ~/.cache/sonarelle, ignoring failures.
void clearAllCaches();

// ---- Repository download -------------------------------------------------------------------

// Brings the files that `repo` requires for `variant`, plus `additionalModelNames`, into
// {to}/{folder name}: lists the needed parts of the hub tree, adopts or wipes a legacy or stale
// folder, then downloads the missing files one after another (present files are skipped). A file
// with `configuration` gets a session of its own. Throws DownloadError::networkDisabled in
// offline mode, the listing's and the file downloader's errors, file-system errors, and
// DownloadError::modelNotFound for the first required name still missing at the end.
void download(Repo repo, const std::filesystem::path& to,
              std::optional<std::string_view> variant = std::nullopt,
              const std::set<std::string>& additionalModelNames = {},
              const DownloadConfig& config = DownloadConfig::default_(),
              const DownloadProgressHandler& progressHandler = {},
              const std::optional<platform::URLSessionConfiguration>& configuration = std::nullopt);

// The listing filter of the repository download. `patterns` are "<sub-path>/<name>/" (or
// "<name>/") for each required name; `sweepsRootMetadata` takes loose ".json" and ".txt" files
// along when there is no sub-path.
HFTreeLister::Include repoIncludeRule(std::optional<std::string_view> subPath,
                                      std::vector<std::string> patterns, bool sweepsRootMetadata);

// ---- Folder download -----------------------------------------------------------------------

// True leaves a repository path (file or folder) out of a folder download.
using PathPredicate = std::function<bool(const std::string& path)>;

// Downloads every file the hub lists under `subdirectory` of `repo` (except what `shouldSkip`
// rejects; a rejected folder is not descended into) into {to}/{its repository path}, at most
// max(1, config.maxConcurrentFiles) at once. Present files are skipped. When one file fails for
// good, the others are cancelled and its error thrown. Throws like the repository download, with
// the operation "download(<folder name>/<subdirectory>)" in offline mode.
void download(Repo repo, std::string_view subdirectory, const std::filesystem::path& to,
              const DownloadConfig& config, const DownloadProgressHandler& progressHandler = {},
              const PathPredicate& shouldSkip = {},
              const std::optional<platform::URLSessionConfiguration>& configuration = std::nullopt);

// The body of `url`, fetched with the hub's authorisation and up to `maxAttempts` attempts.
// `description` names the file in messages. Throws networkDisabled "fetchFile(<description>)"
// in offline mode, and the file downloader's errors.
platform::Data fetchFile(const platform::URL& url, const std::string& description, int maxAttempts,
                         double minBackoff);

// One authorised GET of `url` on the shared session: the body and the response of any status.
// Throws networkDisabled "fetchWithAuth(<url>)" in offline mode, and transport errors.
std::pair<platform::Data, platform::HTTPURLResponse> fetchWithAuth(const platform::URL& url);

}  // namespace ModelHub

}  // namespace sonarelle
