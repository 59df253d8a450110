/*
 * Turns a caller's folder into the models root and a version's folder by path arithmetic alone,
 * without touching the disk.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsFolders.h"

#include <string>

namespace sonarelle::AsrModelsFolders {

namespace fs = std::filesystem;

// Loops until a filename ends the path or just the root remains.
fs::path withoutTrailingSeparator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

fs::path modelsRoot(const fs::path& directory) {
  return withoutTrailingSeparator(directory).parent_path();
}

fs::path repositoryFolder(const fs::path& directory, AsrModelVersion version) {
  return modelsRoot(directory) / std::string(version.repo().folderName());
}

}  // namespace sonarelle::AsrModelsFolders
