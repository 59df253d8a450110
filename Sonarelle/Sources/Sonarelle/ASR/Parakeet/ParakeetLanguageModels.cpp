/*
 * Fetches, checks and loads the models of one recogniser family, taking file names and
 * capabilities from the ParakeetModelFamily passed in. Loading and downloading both go through
 * loadOnceWithRecovery, which gets the parent of the model folder, because the hub keeps files in
 * a folder named after the repository under that root. Loading then picks the models out by file
 * name and reads the vocabulary, while downloading drops them and returns the folder. A folder
 * given by the caller should therefore bear the repository's folder name.
 */
#include "ASR/Parakeet/ParakeetLanguageModels.h"

#include <optional>
#include <utility>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "ASR/Shared/VocabularyJson.h"
#include "Foundation/Data.h"
#include "Foundation/FileManager.h"
#include "Foundation/URL.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"

namespace sonarelle::detail {

namespace {

namespace fs = std::filesystem;

AppLogger familyLogger(const ParakeetModelFamily& family) {
  return AppLogger(std::string(family.loggerCategory));
}

std::string text(std::string_view view) { return std::string(view); }

// For a family with int8 support encoderFile is the int8 encoder, and fp32 is used only when asked
// for and named; otherwise encoderFile is the fallback. Without int8 support the flag has no
// effect.
std::string chosenEncoder(const ParakeetModelFamily& family, bool useInt8Encoder) {
  if (!family.supportsInt8Encoder || useInt8Encoder) return text(family.encoderFile);
  return text(family.fp32EncoderFile.value_or(family.encoderFile));
}

std::string precisionLabel(const ParakeetModelFamily& family, bool useInt8Encoder) {
  if (!family.supportsInt8Encoder) return "default";
  return useInt8Encoder ? "int8" : "fp32";
}

// Makes a single hub call and retries nothing itself. Sharing it keeps loading and downloading on
// the same repository and download settings.
ModelHub::LoadedModels loadOnceWithRecovery(const ParakeetModelFamily& family,
                                            const std::vector<std::string>& names,
                                            const fs::path& root,
                                            platform::MLComputeUnits computeUnits,
                                            const DownloadProgressHandler& progressHandler) {
  return ModelHub::loadModels(family.repo, names, root, computeUnits, std::nullopt,
                              DownloadConfig::default_(), progressHandler);
}

[[noreturn]] void unparsableVocabulary() {
  throw AsrModelsError::loadingFailed(
      "Failed to parse vocab.json - expected array or dictionary format");
}

std::unordered_map<int, std::string> parseVocabulary(std::string_view bytes) {
  std::optional<VocabularyJson::Vocabulary> vocabulary = VocabularyJson::parse(bytes);
  if (!vocabulary) unparsableVocabulary();
  return std::move(*vocabulary);
}

std::unordered_map<int, std::string> loadVocabulary(const ParakeetModelFamily& family,
                                                    const fs::path& directory) {
  const fs::path path = directory / text(family.vocabularyFile);
  if (!platform::FileManager::fileExists(path)) {
    throw AsrModelsError::modelNotFound("vocab.json", platform::URL::fileURL(path));
  }
  // The parser gets a view into bytes, so bytes must stay alive until parsing ends. The size limit
  // is passed to the read itself, ahead of any parsing.
  const platform::Data bytes = platform::Data::contentsOfRegularFile(path, VocabularyJson::kMaxVocabularyBytes);
  std::unordered_map<int, std::string> vocabulary = parseVocabulary(bytes.view());
  familyLogger(family).info("Loaded " + text(family.displayName) + " vocabulary with " +
                            std::to_string(vocabulary.size()) + " tokens from " + path.string());
  return vocabulary;
}

bool exists(const fs::path& directory, std::string_view name) {
  return platform::FileManager::fileExists(directory / text(name));
}

}  // namespace

ParakeetModelSet loadParakeetModels(
    const ParakeetModelFamily& family, const fs::path& directory, bool useInt8Encoder,
    const std::optional<platform::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler) {
  const AppLogger logger = familyLogger(family);
  logger.info("Loading " + text(family.displayName) + " models from: " + directory.string());
  ParakeetModelSet set;
  set.configuration = configuration.value_or(parakeetDefaultConfiguration());

  const std::string encoderName = chosenEncoder(family, useInt8Encoder);
  // The first three positions are read back by index below, so their order must stay preprocessor,
  // encoder, decoder. The optional joint model goes last and is looked up by name.
  std::vector<std::string> names = {text(family.preprocessorFile), encoderName,
                                    text(family.decoderFile)};
  if (family.jointFile) names.push_back(text(*family.jointFile));
  // Of the configuration only the compute units reach the hub; the whole of it is kept in the
  // returned set.
  ModelHub::LoadedModels loaded = loadOnceWithRecovery(
      family, names, modelsRoot(directory), set.configuration.computeUnits, progressHandler);

  // A name the hub did not return becomes a null pointer, which lets the checks below throw an
  // error naming the family.
  const auto take = [&loaded](const std::string& name) -> std::shared_ptr<platform::MLModel> {
    const auto model = loaded.find(name);
    return model == loaded.end() ? nullptr : model->second;
  };
  set.preprocessor = take(names[0]);
  set.encoder = take(names[1]);
  set.decoder = take(names[2]);
  if (!set.preprocessor || !set.encoder || !set.decoder) {
    throw AsrModelsError::loadingFailed("Failed to load " + text(family.displayName) +
                                        " models (preprocessor, encoder, or decoder missing)");
  }
  if (family.jointFile) {
    set.joint = take(text(*family.jointFile));
    if (!set.joint) {
      throw AsrModelsError::loadingFailed("Failed to load " + text(family.displayName) +
                                          " joint model");
    }
  }
  logger.info("Loaded preprocessor, encoder (" + precisionLabel(family, useInt8Encoder) +
              "), decoder" + (set.joint ? ", and joint" : ""));

  // Read from the caller's folder itself, whereas the models were requested through its parent, so
  // both come from one place when the folder bears the repository's name.
  set.vocabulary = loadVocabulary(family, directory);
  logger.info("Successfully loaded " + text(family.displayName) + " models with " +
              std::to_string(set.vocabulary.size()) + " tokens");
  return set;
}

fs::path downloadParakeetModels(const ParakeetModelFamily& family,
                                const std::optional<fs::path>& directory, bool useInt8Encoder,
                                bool downloadBothEncoders, bool force,
                                const DownloadProgressHandler& progressHandler) {
  const AppLogger logger = familyLogger(family);
  const fs::path target = directory.value_or(parakeetDefaultCacheDirectory(family));
  logger.info("Preparing " + text(family.displayName) + " models at: " + target.string());
  const fs::path root = modelsRoot(target);

  // Forcing skips the presence check. The removal comes before the hub call, since files left in
  // place could be taken as already downloaded, and a refused folder throws before anything is
  // fetched.
  if (force) {
    removeRepositoryFolderForDownload(target, family.repo, family.displayName);
  } else if (parakeetModelsExist(family, target)) {
    logger.info(text(family.displayName) + " models already present at: " + target.string());
    return target;
  }

  std::vector<std::string> names = {text(family.preprocessorFile), text(family.decoderFile)};
  if (family.supportsInt8Encoder) {
    names.push_back(chosenEncoder(family, useInt8Encoder));
    // Adds whichever encoder was not chosen: with useInt8Encoder the list already holds
    // encoderFile and gains the fp32 file, without it the reverse. When no fp32 file is named, the
    // choice was encoderFile either way, and adding nothing avoids a duplicate.
    if (downloadBothEncoders && family.fp32EncoderFile) {
      names.push_back(useInt8Encoder ? text(*family.fp32EncoderFile) : text(family.encoderFile));
    }
  } else {
    names.push_back(text(family.encoderFile));
  }
  if (family.jointFile) names.push_back(text(*family.jointFile));
  // The pass only makes sure every file is present and compiles; the models are let go at once.
  loadOnceWithRecovery(family, names, root, platform::MLComputeUnits::cpuAndNeuralEngine,
                       progressHandler);
  logger.info("Successfully downloaded " + text(family.displayName) + " models");
  return target;
}

// Trailing slashes must go because parent_path of "/m/p/" is "/m/p", not "/m", which would put the
// models root one level too deep. The length test keeps "/" itself from becoming empty.
fs::path directoryPath(const fs::path& directory) {
  std::string path = fs::absolute(directory).string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

fs::path modelsRoot(const fs::path& directory) { return directoryPath(directory).parent_path(); }

void removeRepositoryFolderForDownload(const fs::path& directory, Repo repo,
                                       std::string_view displayName) {
  // The files go to <root>/<folder name>; removing any other directory would delete what the
  // caller pointed at (a models root, a home folder) while the models land elsewhere.
  const fs::path expected = modelsRoot(directory) / text(repo.folderName());
  // Both sides are normalised as text, so "/m/./p" matches "/m/p"; symbolic links are not
  // resolved. The comparison has to precede the removal below.
  if (directoryPath(directory).lexically_normal() != expected.lexically_normal()) {
    throw AsrModelsError::downloadFailed("Refusing to delete " + directory.string() + ": " +
                                         text(displayName) + " models are kept in " +
                                         expected.string());
  }
  // A folder that does not exist yet is no error, so a forced download also works the first time.
  if (platform::FileManager::fileExists(directory)) platform::FileManager::removeItem(directory);
}

// Tests only that the names exist and opens nothing, so a damaged model still counts as present.
bool parakeetModelsExist(const ParakeetModelFamily& family, const fs::path& directory) {
  if (!exists(directory, family.preprocessorFile) || !exists(directory, family.decoderFile)) {
    return false;
  }
  // Where a family names two encoders, either one is enough: a folder holding just the fp32 file
  // passes this test. The answer does not tell which precision is there.
  const bool encoderPresent =
      family.supportsInt8Encoder && family.fp32EncoderFile
          ? exists(directory, family.encoderFile) || exists(directory, *family.fp32EncoderFile)
          : exists(directory, family.encoderFile);
  if (!encoderPresent) return false;
  if (family.jointFile && !exists(directory, *family.jointFile)) return false;
  return exists(directory, family.vocabularyFile);
}

fs::path parakeetDefaultCacheDirectory(const ParakeetModelFamily& family) {
  return MLModelConfigurationUtils::defaultModelsDirectory(family.repo);
}

platform::MLModelConfiguration parakeetDefaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(
      platform::MLComputeUnits::cpuAndNeuralEngine);
}

}  // namespace sonarelle::detail
