// The download side of ModelHub: the repository download by required names and the folder
// download of one sub-folder.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "Concurrency/ThrowingTaskGroup.h"
#include "Foundation/FileError.h"
#include "Foundation/FileManager.h"
#include "ModelNames/ModelNames.h"
#include "ModelRegistry/ModelRegistry.h"
#include "Networking/URLSession.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/ConcurrentProgress.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/FileDownloader.h"
#include "Shared/Download/HFClient.h"
#include "Shared/Download/ModelCache.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/Download/ProgressReporter.h"
#include "Shared/Download/RemoteFile.h"

namespace fs = std::filesystem;

namespace sonarelle::ModelHub {

namespace {

constexpr int kMaxAttempts = 4;
constexpr double kMinBackoff = 1.0;  // seconds

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // "a/b/c.json" gives "c.json", and a path without a slash is returned whole.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Byte totals saturate rather than overflow; only published sizes could get there.
std::int64_t addBytes(std::int64_t total, std::int64_t size) {
  // A negative size counts as 0, so a total never shrinks.
  const std::int64_t bytes = std::max<std::int64_t>(size, 0);
  // Comparing with the maximum less `bytes` keeps the test itself from overflowing, which adding
  // first would not.
  if (total > std::numeric_limits<std::int64_t>::max() - bytes) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return total + bytes;
}

void report(const DownloadProgressHandler& handler, double fraction, DownloadPhase phase) {
  if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

// The session of one download: made from `configuration` (and invalidated when the download
// ends), else the shared one.
class DownloadSession {
 public:
  explicit DownloadSession(const std::optional<platform::URLSessionConfiguration>& configuration)
      : session_(configuration ? platform::URLSession::make(*configuration) : HFClient::session()),
        owned_(configuration.has_value()) {}
  ~DownloadSession() {
    // Only a session made here may be invalidated. The shared one belongs to HFClient and must go
    // on working for other callers.
    if (owned_) session_->finishTasksAndInvalidate();
  }
  // A copy would invalidate an owned session when it is destroyed, while the original may still be
  // using it.
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  // Used for the tree listings only; file transfers receive the configuration itself through
  // fetchToPartial.
  HFTreeLister::Fetch fetch() const { return HFTreeLister::fetch(session_); }

 private:
  std::shared_ptr<platform::URLSession> session_;
  bool owned_;
};

// Creates the empty file of a zero-size entry; a failure is an error like a failed move.
void createEmptyFile(const fs::path& path) {
  if (!platform::FileManager::createFile(path)) {
    throw platform::FileError(platform::CocoaError::fileWriteUnknown, path.string(),
                              "Could not create empty file " + path.string());
  }
}

// Puts a finished download in place of whatever is at `local`.
void moveIntoPlace(const platform::URL& downloaded, const fs::path& local) {
  // Clears the target before the move. A failed removal is swallowed, leaving it to the move to
  // succeed or raise the error.
  if (platform::FileManager::fileExists(local)) {
    try {
      platform::FileManager::removeItem(local);
    } catch (const std::exception&) {
    }
  }
  platform::FileManager::moveItem(downloaded.path(), local);
}

// Fetches `file` into the partial file beside `local` and returns the finished download.
platform::URL fetchToPartial(
    Repo repo, const RemoteFile& file, const std::string& revision, const fs::path& local,
    ByteProgressCallback onProgress, const DownloadConfig& config,
    const std::optional<platform::URLSessionConfiguration>& configuration) {
  // Only the URL uses the encoded path, while the downloader gets the plain one as the file's
  // name. If encoding yields nothing, the plain path goes into the URL too.
  const std::string encoded = platform::percentEncodedForURLPath(file.path).value_or(file.path);
  const platform::URL url = ModelRegistry::resolveModel(repo.remotePath(), encoded, revision);
  const platform::URLRequest request = HFClient::authorizedRequest(url, config.timeout);
  fs::path partial = local;
  // The suffix is appended, so "model.bin" becomes "model.bin.partial". Replacing the extension
  // would give "model.bin" and "model.json" the same partial file.
  partial += ".partial";
  return FileDownloader::download(request, file.path, file.size, platform::URL::fileURL(partial),
                                  std::move(onProgress), kMaxAttempts, kMinBackoff, config,
                                  configuration);
}

// The local place of every listed file: folder / its path without the sub-path, refused
// (invalidResponse) when that leaves the folder.
std::vector<fs::path> localPaths(const std::vector<RemoteFile>& files, const fs::path& folder,
                                 std::optional<std::string_view> subPath) {
  // The result has one entry per file in the order of `files`, and callers rely on that by using
  // the same index for both. With sub-path "int8", "int8/A.mlmodelc/x" is placed at
  // folder/A.mlmodelc/x.
  std::vector<fs::path> locals;
  locals.reserve(files.size());
  for (const auto& file : files) {
    locals.push_back(
        ModelCache::containedPath(folder, ModelCache::relativePath(file.path, subPath)));
  }
  return locals;
}

// The listing that legacy adoption of `folder` judges: the selected files, then whatever else
// the hub lists for the files and compiled models an unmarked folder holds (and, with
// `includeRepoRootFiles`, its loose files that only the repository root has).
std::vector<RemoteFile> filesForLegacyAdoption(const std::vector<RemoteFile>& selected,
                                               const fs::path& folder, Repo repo,
                                               const std::string& revision,
                                               std::optional<std::string_view> subPath,
                                               bool includeRepoRootFiles,
                                               const HFTreeLister::Fetch& fetch) {
  const std::optional<ModelCache::LegacyContents> legacy =
      ModelCache::legacyCacheContents(folder, revision);
  // Without legacy contents to judge, the selection is enough and no further listing is requested.
  if (!legacy) return selected;

  const auto legacyInclude = [&](const std::string& path, bool isDirectory) {
    const std::string relative = ModelCache::relativePath(path, subPath);
    for (const auto& bundle : legacy->bundles) {
      // An empty bundle name matches every path. Otherwise a path must be the bundle or lie below
      // it, and the next line also admits the folders that lead to it.
      if (bundle.empty() || relative == bundle || relative.starts_with(bundle + "/")) return true;
      if (isDirectory && bundle.starts_with(relative + "/")) return true;
    }
    if (legacy->files.contains(relative)) return true;
    // A folder is entered only if a legacy file lies somewhere below it, which spares listing the
    // rest of the tree.
    if (isDirectory) {
      for (const auto& file : legacy->files) {
        if (file.starts_with(relative + "/")) return true;
      }
    }
    return false;
  };
  std::vector<RemoteFile> legacyListing = HFTreeLister::listTree(
      repo.remotePath(), revision, subPath.value_or(""), legacyInclude, fetch);

  // A repository download may have put files from the repository root beside those of the
  // sub-path. The listing above covers only the sub-path, so these would otherwise be unknown to
  // the adoption.
  if (includeRepoRootFiles && subPath) {
    std::set<std::string> relatives;
    for (const auto& file : selected)
      relatives.insert(ModelCache::relativePath(file.path, subPath));
    for (const auto& file : legacyListing) {
      relatives.insert(ModelCache::relativePath(file.path, subPath));
    }
    std::set<std::string> rootNames;
    for (const auto& file : legacy->files) {
      // Candidates are loose names, without a slash, that no listed file accounts for.
      if (!contains(file, "/") && !relatives.contains(file)) rootNames.insert(file);
    }
    if (!rootNames.empty()) {
      const auto rootInclude = [&rootNames](const std::string& path, bool isDirectory) {
        // Refusing every folder keeps this listing to the top level, where a path is just the
        // file's name.
        return !isDirectory && rootNames.contains(path);
      };
      for (auto& file :
           HFTreeLister::listTree(repo.remotePath(), revision, "", rootInclude, fetch)) {
        legacyListing.push_back(std::move(file));
      }
    }
  }

  std::vector<RemoteFile> adoption = selected;
  std::set<std::string> seen;
  for (const auto& file : selected) seen.insert(file.path);
  for (auto& file : legacyListing) {
    // insert() reports whether the path is new, so a file found by both listings is kept once, and
    // the selected files stay in front.
    if (seen.insert(file.path).second) adoption.push_back(std::move(file));
  }
  return adoption;
}

}  // namespace

HFTreeLister::Include repoIncludeRule(std::optional<std::string_view> subPath,
                                      std::vector<std::string> patterns, bool sweepsRootMetadata) {
  std::optional<std::string> sub;
  // The rule can outlive the caller's string view, so it captures a string of its own.
  if (subPath) sub = std::string(*subPath);
  return [sub, patterns = std::move(patterns), sweepsRootMetadata](const std::string& path,
                                                                   bool isDirectory) {
    const auto anyPattern = [&patterns](auto test) {
      return std::any_of(patterns.begin(), patterns.end(), test);
    };
    // The path lies on a pattern, or on the way to one.
    const auto onTheWay = [&](const std::string& p) {
      // With the pattern "A.mlmodelc/", "A.mlmodelc/weights" lies on it and the folder
      // "A.mlmodelc" leads to it.
      return path.starts_with(p) || p.starts_with(path + "/");
    };
    const bool inBundle = endsWith(path, ".mlmodelc") || endsWith(path, ".mlpackage") ||
                          contains(path, ".mlmodelc/") || contains(path, ".mlpackage/");

    if (isDirectory) {
      if (!sub) return patterns.empty() || anyPattern(onTheWay);
      // This must precede the general sub-path test below, which would accept any folder under the
      // sub-path. Here a compiled model or package that nobody asked for is not entered.
      if (inBundle && !patterns.empty()) {
        return anyPattern([&](const std::string& p) {
          return (path + "/").starts_with(p) || p.starts_with(path + "/");
        });
      }
      if (path == *sub || path.starts_with(*sub + "/")) return true;
      return !patterns.empty() && anyPattern(onTheWay);
    }

    if (!sub) {
      if (patterns.empty()) return true;
      // Patterns end in a slash even when the required name is a plain file. The second test
      // covers that case: "vocab.json" plus a slash equals the pattern "vocab.json/".
      if (anyPattern(
              [&](const std::string& p) { return path.starts_with(p) || p == path + "/"; })) {
        return true;
      }
      return sweepsRootMetadata && (endsWith(path, ".json") || endsWith(path, ".txt"));
    }
    // The slash keeps a neighbour such as "int8x/a.json" out when the sub-path is "int8".
    if (!path.starts_with(*sub + "/")) return false;
    if (patterns.empty() || anyPattern([&](const std::string& p) { return path.starts_with(p); })) {
      return true;
    }
    // Files of unrequested bundles are refused before the extension test, which would otherwise
    // pull in their ".json" and ".bin" parts.
    if (inBundle) return false;
    return endsWith(path, ".json") || endsWith(path, ".model") || endsWith(path, ".bin");
  };
}

void download(Repo repo, const fs::path& to, std::optional<std::string_view> variant,
              const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler,
              const std::optional<platform::URLSessionConfiguration>& configuration) {
  const std::string folderName(repo.folderName());
  // Thrown before a session is made or the folder is touched, so an offline call leaves the disk
  // as it was.
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
  logger().info("Downloading " + folderName + " from HuggingFace...");
  const DownloadSession session(configuration);
  const HFTreeLister::Fetch fetch = session.fetch();

  const fs::path folder = to / folderName;
  const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
  const std::optional<std::string_view> subPath = repo.subPath();
  std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
  required.insert(additionalModelNames.begin(), additionalModelNames.end());
  std::vector<std::string> patterns;
  for (const auto& name : required) {
    // The closing slash ends the name, so that "A/" does not also select "AB/".
    patterns.push_back(subPath ? std::string(*subPath) + "/" + name + "/" : name + "/");
  }

  report(progressHandler, 0, DownloadPhase::listing());
  std::vector<RemoteFile> files =
      HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""),
                             repoIncludeRule(subPath, patterns, repo != Repo::kokoro), fetch);

  // Some required files may sit at the repository root instead of in the sub-path. If "vocab.json"
  // is required and no listed file has that last component, the root is searched for it. Compiled
  // models and packages are left out because they are folders and never appear as a file's last
  // component.
  if (subPath) {
    std::set<std::string> listedNames;
    for (const auto& file : files) listedNames.insert(lastComponent(file.path));
    std::set<std::string> rootNames;
    for (const auto& name : required) {
      if (endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage")) continue;
      if (!listedNames.contains(lastComponent(name))) rootNames.insert(name);
    }
    if (!rootNames.empty()) {
      const auto rootInclude = [&rootNames](const std::string& path, bool isDirectory) {
        return !isDirectory && rootNames.contains(lastComponent(path));
      };
      for (auto& file :
           HFTreeLister::listTree(repo.remotePath(), revision, "", rootInclude, fetch)) {
        files.push_back(std::move(file));
      }
    }
  }
  // Every place is checked before anything on disk changes.
  const std::vector<fs::path> locals = localPaths(files, folder, subPath);

  // Adoption needs the listing and has to come before prepareForDownload, so that a usable
  // unmarked folder is taken over before the folder is made ready for this revision.
  ModelCache::adoptLegacyCache(
      folder, revision, filesForLegacyAdoption(files, folder, repo, revision, subPath, true, fetch),
      subPath);
  ModelCache::prepareForDownload(folder, revision);

  const int count = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(count) + " files to download");
  std::int64_t totalBytes = 0;
  // The total includes files already on disk, so a resumed download starts from the share it has
  // and not from zero.
  for (const auto& file : files) totalBytes = addBytes(totalBytes, file.size);
  // The factor 0.5 leaves the upper half of the progress to the loading that follows.
  const ProgressReporter reporter{progressHandler, 0.5};

  std::int64_t completedBytes = 0;
  for (int i = 0; i < count; ++i) {
    const RemoteFile& file = files[static_cast<std::size_t>(i)];
    const fs::path& local = locals[static_cast<std::size_t>(i)];
    // Existence is enough to skip a file, since transfers go to a ".partial" neighbour and reach
    // this path only when finished. Its bytes still count as done.
    if (platform::FileManager::fileExists(local)) {
      completedBytes = addBytes(completedBytes, file.size);
      continue;
    }
    ModelCache::createDirectoryRobustly(local.parent_path(), to);
    // An empty file needs no request and adds nothing to the byte count.
    if (file.size == 0) {
      createEmptyFile(local);
      continue;
    }
    // The bytes finished so far are the base to which the live count of this file is added.
    // Without a handler no callback is made.
    ByteProgressCallback live =
        progressHandler ? reporter.liveBytesCallback(completedBytes, totalBytes, i, count)
                        : ByteProgressCallback();
    moveIntoPlace(
        fetchToPartial(repo, file, revision, local, std::move(live), config, configuration), local);

    completedBytes = addBytes(completedBytes, file.size);
    if ((i + 1) % 10 == 0 || i + 1 == count) {
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
    }
    // With 50 of 200 bytes done this is 0.5 * 0.25 = 0.125. If the listing gives no usable sizes,
    // the total is 0 and the file count is used: the second of four files gives 0.25.
    const double fraction =
        totalBytes >= 1
            ? 0.5 * std::min(1.0,
                             static_cast<double>(completedBytes) / static_cast<double>(totalBytes))
            : 0.5 * std::min(1.0, static_cast<double>(i + 1) / static_cast<double>(count));
    report(progressHandler, fraction, DownloadPhase::downloading(i + 1, count));
  }

  // The listing may have lacked a required name altogether, in which case every transfer succeeds
  // and only this check notices.
  const std::vector<std::string> missing = ModelCache::missingModels(folder, required);
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
  logger().info("Downloaded all required models for " + folderName);
}

void download(Repo repo, std::string_view subdirectory, const fs::path& to,
              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
              const PathPredicate& shouldSkip,
              const std::optional<platform::URLSessionConfiguration>& configuration) {
  const std::string folderName(repo.folderName());
  const std::string sub(subdirectory);
  if (offlineMode()) {
    throw DownloadError::networkDisabled("download(" + folderName + "/" + sub + ")");
  }
  const DownloadSession session(configuration);
  const HFTreeLister::Fetch fetch = session.fetch();
  report(progressHandler, 0, DownloadPhase::listing());

  const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
  const auto include = [&shouldSkip](const std::string& path, bool) {
    return !shouldSkip || !shouldSkip(path);
  };
  const std::vector<RemoteFile> files =
      HFTreeLister::listTree(repo.remotePath(), revision, sub, include, fetch);
  // localPaths strips `sub` from each path and the destination adds it back, so "voices/a.bin"
  // ends up at to/voices/a.bin. Adoption and preparation below therefore act on this sub-folder,
  // not on all of `to`.
  const fs::path destination = to / sub;
  const std::vector<fs::path> locals = localPaths(files, destination, sub);

  ModelCache::adoptLegacyCache(
      destination, revision,
      filesForLegacyAdoption(files, destination, repo, revision, sub, false, fetch), sub);
  ModelCache::prepareForDownload(destination, revision);

  const int count = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(count) + " files in " + sub);
  std::int64_t totalBytes = 0;
  for (const auto& file : files) totalBytes = addBytes(totalBytes, file.size);
  // With nothing listed, no file will ever report, so the progress goes to 1.0 at once.
  report(progressHandler, count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count));
  // The factor is 1.0 because no model loading follows here, unlike in the repository download.
  // One object gathers the progress of all parallel transfers.
  const auto progress = std::make_shared<ConcurrentProgress>(ProgressReporter{progressHandler, 1.0},
                                                             totalBytes, count);

  // Runs on whichever task finished a file, so it takes the count that fileCompleted returned to
  // that task. With 12 files it logs at 5, 10 and 12, provided those completions were not files
  // already present.
  const auto logCompleted = [&](int completed) {
    if (completed % 5 == 0 || completed == count) {
      logger().info("Downloaded " + std::to_string(completed) + "/" + std::to_string(count) + " " +
                    sub + " files");
    }
  };
  // Several calls run at once. Each reads the shared lists and writes only to the place of its own
  // index, so distinct indices are what keeps them apart.
  const auto fetchOne = [&](int i) {
    const RemoteFile& file = files[static_cast<std::size_t>(i)];
    const fs::path& local = locals[static_cast<std::size_t>(i)];
    if (platform::FileManager::fileExists(local)) {
      progress->fileCompleted(i, file.size);
      return;
    }
    platform::FileManager::createDirectory(local.parent_path(), true);
    if (file.size == 0) {
      createEmptyFile(local);
      logCompleted(progress->fileCompleted(i, file.size));
      return;
    }
    // A negative size gets no live callback, and such a file shows up in the progress only on
    // completion.
    ByteProgressCallback live = file.size > 0 ? progress->liveBytesCallback(i) : nullptr;
    moveIntoPlace(
        fetchToPartial(repo, file, revision, local, std::move(live), config, configuration), local);
    logCompleted(progress->fileCompleted(i, file.size));
  };

  // Two files with a limit of 8 start 2 tasks, and a limit of 0 or less still allows one.
  const int parallel = std::min(count, std::max(1, config.maxConcurrentFiles));
  platform::withThrowingTaskGroup<void>([&](platform::ThrowingTaskGroup<void>& group) {
    int started = 0;
    // The index is copied into each task because `started` keeps changing. `fetchOne` is held by
    // reference and so must outlive every task of the group.
    for (; started < parallel; ++started) group.addTask([&fetchOne, i = started] { fetchOne(i); });
    // Each finished task makes room for the next file, which keeps at most `parallel` in flight.
    // With 10 files and 4 at once, files 0 to 3 start together and the first to finish starts file
    // 4. A failed task makes next() throw, which ends the loop before more files are started.
    while (group.next()) {
      if (started < count) group.addTask([&fetchOne, i = started++] { fetchOne(i); });
    }
  });
  logger().info("Downloaded " + sub + " from " + folderName);
}

}  // namespace sonarelle::ModelHub
