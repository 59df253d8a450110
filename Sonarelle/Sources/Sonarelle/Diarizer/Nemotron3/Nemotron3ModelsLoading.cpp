// Nemotron3Models' loading: from a local directory, and from the model hub through the cache
// folder with its weights marker.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "Foundation/FileError.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileWriting.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"
#include "ModelNames/DiarizerModelNames.h"
#include "ModelNames/Repo.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelCache.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/ModelPackageLoader.h"

namespace fs = std::filesystem;

namespace sonarelle {

namespace {

namespace Names = ModelNames::Nemotron3;
using Clock = std::chrono::steady_clock;

// Room for 16384 floats, so a file with the wrong number of values can usually still be read whole
// and its real count reported.
constexpr std::size_t kSilenceEmbeddingLimit = 64 * 1024;       // bytes read at most
// Serves both as the read limit and as the exact size readProjection accepts: 1024 · 512 · 4 =
// 2097152 bytes.
constexpr std::size_t kProjectionBytes = 1024 * 512 * sizeof(float);
constexpr std::size_t kMarkerLimit = 4096;                        // bytes read at most

// The floats of a raw little-endian Float32 file; a trailing partial value is ignored.
std::vector<float> floatsOf(const platform::Data& data) {
  // The integer division rounds down, so 10 bytes give 2 floats. The bytes are copied rather than
  // viewed as floats because a byte buffer need not be aligned for them, and an empty vector is
  // skipped because its data pointer may be null, which memcpy must not be given.
  std::vector<float> values(data.size() / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), data.data(), values.size() * sizeof(float));
  return values;
}

// Tells a file over the read limit from every other read error, so that readSilenceEmbedding can
// report a size instead of calling the file missing.
bool isTooLarge(const platform::Error& error) {
  return error.domain() == platform::kCocoaErrorDomain &&
         error.code() == platform::CocoaError::fileReadTooLarge;
}

// Succeeds only with exactly preEncoderDims values. A file of another size, whether it was read or
// exceeded the limit, ends in the error that names its count; any other platform error is reported
// as a missing file.
std::vector<float> readSilenceEmbedding(const fs::path& assetsDirectory) {
  const std::string name(Names::silenceEmbeddingFile);
  const fs::path path = assetsDirectory / name;
  std::size_t count = 0;
  try {
    std::vector<float> values =
        floatsOf(platform::Data::contentsOfRegularFile(path, kSilenceEmbeddingLimit));
    if (values.size() == Nemotron3Config::preEncoderDims) return values;
    count = values.size();
  } catch (const platform::Error& error) {
    if (!isTooLarge(error)) {
      throw Nemotron3Error::modelLoadFailed("Missing " + name + " in " + assetsDirectory.string());
    }
    std::error_code ignored;
    // An oversized file yields no data, so its count comes from the size on disk: 80000 bytes are
    // reported as 20000 floats. The error_code overload keeps a filesystem exception from
    // replacing the Nemotron3Error below.
    count = static_cast<std::size_t>(fs::file_size(path, ignored) / sizeof(float));
  }
  throw Nemotron3Error::modelLoadFailed(name + " has " + std::to_string(count) +
                                        " floats, expected " +
                                        std::to_string(Nemotron3Config::preEncoderDims));
}

std::vector<float> readProjection(const fs::path& assetsDirectory) {
  const std::string name(Names::preEncodeProjectionFile);
  try {
    const platform::Data data =
        platform::Data::contentsOfRegularFile(assetsDirectory / name, kProjectionBytes);
    // A file that is too short falls through to the same error as a failed read.
    if (data.size() == kProjectionBytes) return floatsOf(data);
  } catch (const platform::Error&) {
    // Unreadable, missing and oversized files get the same answer.
  }
  throw Nemotron3Error::modelLoadFailed("Split-graph mode requires " + name +
                                        " ([1024,512] fp32) in " + assetsDirectory.string());
}

// Both public loads end here. The assets directory is passed apart from the model's path because a
// hub download keeps the model in a subdirectory and the embedding files at the repository root.
// The first part that fails throws, so no partly loaded Nemotron3Models is returned.
Nemotron3Models loadLocal(const Nemotron3Config& config, const fs::path& modelURL,
                          const fs::path& assetsDirectory, platform::MLComputeUnits computeUnits) {
  const Clock::time_point start = Clock::now();
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  // The loader gets the folder and the name without its extension: for "a/b.mlmodelc" that is "a"
  // and "b". This lets one call look for either form of the model.
  std::shared_ptr<platform::MLModel> model = ModelPackageLoader::loadCompiledOrPackage(
      modelURL.parent_path(), modelURL.stem().string(), configuration);
  if (!model) {
    throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName +
                                          " nor its .mlpackage found at " +
                                          modelURL.parent_path().string());
  }
  std::vector<float> silenceEmbedding = readSilenceEmbedding(assetsDirectory);
  std::optional<std::vector<float>> projection;
  // Outside split-graph mode the projection stays empty and its file is not looked at, so it may
  // be absent.
  if (config.splitGraph) projection = readProjection(assetsDirectory);
  const double duration = std::chrono::duration<double>(Clock::now() - start).count();
  Nemotron3Models::logger().info("Loaded Nemotron 3 diarization model in " +
                                 platform::NumberFormatting::formatFixed(duration, 2) + "s");
  return Nemotron3Models(config, std::move(model), std::move(silenceEmbedding),
                         std::move(projection), duration);
}

// One lock per repository folder, so a stale-folder deletion or a download in one load never
// runs under another load of the same folder in this process.
std::shared_ptr<std::mutex> folderLock(const fs::path& folder) {
  static std::mutex registryMutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::error_code ignored;
  // Different spellings of one folder, such as a path with ".." or through a symbolic link, must
  // give the same key, or two loads would take different locks. The weak form also accepts a
  // folder that does not exist yet, as on a first download.
  const std::string key = fs::weakly_canonical(folder, ignored).lexically_normal().string();
  // Guards only the map and is released on return, so a long download under one folder's mutex
  // does not hold up lookups for other folders.
  const std::lock_guard guard(registryMutex);
  std::shared_ptr<std::mutex> lock = locks[key].lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    // The map holds only a weak reference: the mutex lives as long as some load uses it, and an
    // expired entry gets a new one here.
    locks[key] = lock;
  }
  return lock;
}

}  // namespace

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      platform::MLComputeUnits computeUnits) {
  return loadLocal(config, directory / config.modelFileName, directory, computeUnits);
}

// Removes the whole folder unless its marker matches weightsVersion. The caller must hold the
// folder's lock, since another load could be reading these files.
void Nemotron3Models::discardStaleCache(const fs::path& folder) {
  if (!platform::FileManager::fileExists(folder)) return;
  std::optional<std::string> marker;
  try {
    const platform::Data data = platform::Data::contentsOfRegularFile(
        folder / std::string(Names::weightsVersionFile), kMarkerLimit);
    // The marker is written with a newline at its end; untrimmed it would never match, and each
    // load would delete the cache.
    marker = platform::UnicodeText::trimmingCharacters(
        data.view(), platform::UnicodeText::CharacterSet::whitespacesAndNewlines);
  } catch (const platform::Error&) {
    // A missing or unreadable marker means an earlier release.
  }
  // An empty optional compares unequal to any value, so a folder without a readable marker counts
  // as stale.
  if (marker == Names::weightsVersion) return;
  logger().info("Cached Nemotron 3 models are from " + marker.value_or("an earlier release") +
                "; replacing with " + std::string(Names::weightsVersion) + ".");
  platform::FileManager::removeItem(folder);
}

Nemotron3Models Nemotron3Models::loadFromHuggingFace(
    const Nemotron3Config& config, const std::optional<fs::path>& cacheDirectory,
    platform::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
  const Repo repo(Repo::nemotron3Diarization);
  const fs::path root = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const fs::path repositoryFolder = root / std::string(repo.folderName());
  const std::string relativePath = config.hubSubdirectory() + "/" + config.modelFileName;
  const fs::path modelURL = repositoryFolder / relativePath;

  // This local pointer must outlive the guard, because the registry does not keep the mutex alive.
  // Being declared first, it is destroyed last.
  const std::shared_ptr<std::mutex> lock = folderLock(repositoryFolder);
  const std::lock_guard guard(*lock);
  // Must precede the checks for files below, so that they see an emptied folder and fetch
  // everything anew.
  discardStaleCache(repositoryFolder);

  // A model beside a ".partial" file was interrupted: the folder download resumes it.
  if (!ModelCache::incompleteFiles(repositoryFolder, {relativePath}).empty()) {
    logger().info("Downloading " + relativePath + " from " + std::string(repo.remotePath()) +
                  "...");
    ModelHub::download(repo, relativePath, repositoryFolder, DownloadConfig::default_(),
                       progressHandler);
  }

  std::set<std::string> missing;
  std::vector<std::string> needed{std::string(Names::silenceEmbeddingFile)};
  if (config.splitGraph) needed.emplace_back(Names::preEncodeProjectionFile);
  for (const auto& name : needed) {
    if (!platform::FileManager::fileExists(repositoryFolder / name)) missing.insert(name);
  }
  // The model and these assets are checked separately, so a cached model can gain the projection
  // file when split-graph mode is first used, without being downloaded again.
  if (!missing.empty()) {
    ModelHub::download(repo, "", repositoryFolder, DownloadConfig::default_(), {},
                       [&missing](const std::string& path) { return !missing.contains(path); });
  }

  try {
    // Reached only if the downloads above did not throw.
    platform::writeAtomically(repositoryFolder / std::string(Names::weightsVersionFile),
                              std::string(Names::weightsVersion) + "\n");
  } catch (const platform::Error&) {
    // Without the marker the next load fetches everything again; this one can go on.
  }
  return loadLocal(config, modelURL, repositoryFolder, computeUnits);
}

}  // namespace sonarelle
