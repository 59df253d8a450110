/*
 * Keeps one loaded model set per version for the life of the process. The first request writes the
 * set to a temporary folder and loads it; later requests copy the cached entry. The lock is held
 * throughout, so concurrent callers wait instead of building twice.
 */
#include "TdtSharedModelSets.h"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sonarelle::testing {

namespace {

namespace fs = std::filesystem;

// The process's folder of written sets, removed when the process ends normally.
class SetFolder {
 public:
  SetFolder() {
    std::string pattern = (fs::temp_directory_path() / "tdt-sets-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    path_ = pattern;
  }
  ~SetFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

AsrModels sharedTdtModelSet(AsrModelVersion version) {
  static std::mutex mutex;
  // Function statics are destroyed in reverse order, so the cached sets go before the folder is
  // removed.
  static SetFolder folder;
  static std::map<AsrModelVersion::Case, AsrModels> sets;
  std::lock_guard lock(mutex);
  const auto found = sets.find(version);
  if (found != sets.end()) return found->second;
  const TdtModelSetOptions options{.version = version};
  const fs::path path = folder.path() / std::string(version.repo().folderName());
  AsrModels models = loadTdtModelSet(writeTdtModelSet(path, options), options);
  sets.emplace(version, models);
  return models;
}

}  // namespace sonarelle::testing
