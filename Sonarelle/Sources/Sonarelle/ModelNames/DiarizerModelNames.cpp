/*
 * Turns the diarizers' file name constants into sets that are built once, on first use, and shared
 * by reference.
 */
#include "ModelNames/DiarizerModelNames.h"

#include "ModelNames/FileSet.h"

namespace sonarelle::ModelNames {

const std::set<std::string>& Diarizer::requiredModels() {
  static const std::set<std::string> files = fileSet({segmentationFile, embeddingFile});
  return files;
}

const std::set<std::string>& OfflineDiarizer::requiredModels() {
  static const std::set<std::string> files =
      fileSet({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
  return files;
}

// The marker file weightsVersionFile is left out of this set, so code that checks the version has
// to name it separately.
const std::set<std::string>& Nemotron3::requiredAssets() {
  static const std::set<std::string> files =
      fileSet({silenceEmbeddingFile, preEncodeProjectionFile});
  return files;
}

}  // namespace sonarelle::ModelNames
