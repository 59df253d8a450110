// Where the model-set operations look for a version's files: the parent of the folder a caller
// names is the models root, and the version's repository folder lies below it under the
// version's folder name. For the download and loading code of AsrModels only.
#pragma once

#include <filesystem>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"

namespace sonarelle::AsrModelsFolders {

// The parent of `directory`, a trailing separator ignored ("/m/v3/" gives "/m").
std::filesystem::path modelsRoot(const std::filesystem::path& directory);

// modelsRoot(directory) / <folder name of the version>.
std::filesystem::path repositoryFolder(const std::filesystem::path& directory,
                                       AsrModelVersion version);

// `path` without trailing separators ("/m/v3/" gives "/m/v3"; "/" stays).
std::filesystem::path withoutTrailingSeparator(std::filesystem::path path);

}  // namespace sonarelle::AsrModelsFolders
