/*
 * Finds, fetches and loads a mel model, an encoder and a vocabulary, and bundles them into one
 * value. There are two routes: download, load and downloadAndLoad go through the model hub by way
 * of loadThroughHub, while loadDirect opens the files of the given folder itself and compiles what
 * will not load. Both loading routes end in loadVocabulary, which reads from the given folder and
 * not from the hub's result. Nothing is kept between calls except the logger.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"

#include <string_view>
#include <utility>
#include <vector>

#include "ASR/Parakeet/ParakeetLanguageModels.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "ASR/Shared/VocabularyJson.h"
#include "Foundation/Data.h"
#include "Foundation/FileManager.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/URL.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModel;
using platform::MLModelConfiguration;

// The instance is created on first use, which the language makes thread-safe, and is never
// deleted, so it can still be used while other statics are being destroyed.
const AppLogger& logger() {
  static const AppLogger* const instance = new AppLogger("CtcModels");
  return *instance;
}

std::string text(std::string_view view) { return std::string(view); }

std::string displayName(CtcModelVariant variant) { return text(variant.displayName()); }

// One fetch-and-load of a single model through the hub, with its first-load recovery.
std::shared_ptr<MLModel> loadThroughHub(CtcModelVariant variant, std::string_view name,
                                        const fs::path& directory, MLComputeUnits computeUnits) {
  // Asks for one model per call because a call carries a single compute-unit setting, and the two
  // models need different ones. The hub gets the root derived from `directory`, not `directory`
  // itself.
  ModelHub::LoadedModels loaded =
      ModelHub::loadModels(variant.repo(), {text(name)}, detail::modelsRoot(directory),
                           computeUnits, std::nullopt, DownloadConfig::default_(), {});
  // A name absent from the hub's result gives null instead of an exception; load turns that into
  // loadingFailed.
  const auto model = loaded.find(text(name));
  return model == loaded.end() ? nullptr : model->second;
}

// Being noreturn, this lets parseVocabulary end on the call without a return value.
[[noreturn]] void unexpectedVocabulary() {
  throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
}

// The parser reports a refusal as a value, and this turns it into the exception callers see. Text
// such as `{` is not JSON and gives DecodingError, while `[]` is valid JSON of the wrong shape and
// gives loadingFailed.
std::unordered_map<int, std::string> parseVocabulary(std::string_view bytes) {
  VocabularyJson::Parsed parsed =
      VocabularyJson::parseWithRefusal(bytes, VocabularyJson::Strictness::nonEmptyObject);
  if (parsed.vocabulary) return std::move(*parsed.vocabulary);
  if (parsed.refusal == VocabularyJson::Refusal::notJson) {
    throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
                                  "The given data was not valid JSON.");
  }
  unexpectedVocabulary();
}

// Checking for the file first makes a missing vocabulary a modelNotFound that names vocab.json,
// rather than an error of the read. The read is given kMaxVocabularyBytes as its limit.
std::unordered_map<int, std::string> loadVocabulary(const fs::path& directory) {
  const fs::path path = directory / text(ModelNames::CTC::vocabularyPath);
  if (!platform::FileManager::fileExists(path)) {
    throw AsrModelsError::modelNotFound("vocab.json", platform::URL::fileURL(path));
  }
  const platform::Data bytes = platform::Data::contentsOfRegularFile(path, VocabularyJson::kMaxVocabularyBytes);
  std::unordered_map<int, std::string> vocabulary = parseVocabulary(bytes.view());
  logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) +
                " tokens from " + path.string());
  return vocabulary;
}

// Loads `<directory>/<name>.mlmodelc` as it is, else compiles it (a package under that name)
// and loads the compiled copy.
std::shared_ptr<MLModel> loadDirectly(const fs::path& directory, std::string_view name,
                                      std::string_view file,
                                      const MLModelConfiguration& configuration) {
  const fs::path path = directory / text(file);
  if (!platform::FileManager::fileExists(path)) {
    throw AsrModelsError::modelNotFound(text(name), platform::URL::fileURL(path));
  }
  // Only a platform::Error leads on to compilation; other exceptions leave at once. The first
  // error is dropped, so if compiling fails too, the caller sees the compiler's error.
  try {
    std::shared_ptr<MLModel> model = MLModel::load(path, configuration);
    logger().info("Loaded " + text(name) + " directly from: " + path.string());
    return model;
  } catch (const platform::Error&) {
    logger().info("Direct load failed, attempting compilation...");
  }
  return ModelPackageLoader::compileAndLoad(path, configuration);
}

}  // namespace

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return MLModelConfigurationUtils::defaultModelsDirectory(variant.repo());
}

// Stops at the first missing model. The vocabulary is checked separately from the requiredModels
// list.
bool CtcModels::modelsExist(const fs::path& directory) {
  for (const std::string& name : ModelNames::CTC::requiredModels()) {
    if (!platform::FileManager::fileExists(directory / name)) return false;
  }
  return platform::FileManager::fileExists(directory / text(ModelNames::CTC::vocabularyPath));
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant,
                             bool force) {
  const fs::path target = directory.value_or(defaultCacheDirectory(variant));
  logger().info("Preparing CTC models (" + displayName(variant) + ") at: " + target.string());
  // The force branch never asks modelsExist: once the folder is removed, control goes straight to
  // the hub calls below.
  if (force) {
    detail::removeRepositoryFolderForDownload(target, variant.repo(), variant.displayName());
  } else if (modelsExist(target)) {
    logger().info("CTC models already present at: " + target.string());
    return target;
  }
  // Only presence and a loadable compile matter here; the models are let go at once.
  loadThroughHub(variant, ModelNames::CTC::melSpectrogramPath, target,
                 melSpectrogramConfiguration().computeUnits);
  loadThroughHub(variant, ModelNames::CTC::audioEncoderPath, target,
                 defaultConfiguration().computeUnits);
  logger().info("Successfully downloaded CTC models (" + displayName(variant) + ")");
  return target;
}

// `directory` must be the variant's repository folder. Given /m/<variant folder name>, the hub
// works in /m and puts the models where the vocabulary is then looked for; with another last
// component the two places differ.
CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant) {
  logger().info("Loading CTC models (" + displayName(variant) + ") from: " + directory.string());
  // The hub is handed only the compute units, so this object serves as the record of the encoder's
  // settings in the result. The mel model's CPU-only setting is not part of it.
  MLModelConfiguration configuration = defaultConfiguration();
  std::shared_ptr<MLModel> mel = loadThroughHub(variant, ModelNames::CTC::melSpectrogramPath,
                                                directory, MLComputeUnits::cpuOnly);
  // Checked before the encoder is requested, so a missing mel model costs no encoder load. Both
  // checks use the same message, which therefore does not tell which model was absent.
  if (!mel) throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  std::shared_ptr<MLModel> encoder = loadThroughHub(variant, ModelNames::CTC::audioEncoderPath,
                                                    directory, configuration.computeUnits);
  if (!encoder) {
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  }
  // Read after the hub calls, since those fetch missing files first.
  std::unordered_map<int, std::string> vocabulary = loadVocabulary(directory);
  logger().info("Successfully loaded CTC models (" + displayName(variant) + ") and vocabulary");
  // The order must follow the field order of CtcModels. Both models have the same pointer type, so
  // swapping them would still compile.
  return {std::move(mel), std::move(encoder), std::move(configuration), std::move(vocabulary),
          variant};
}

// Passes on the folder download settled on, so a default is chosen in one place. With the models
// present this makes two hub calls, both in load; otherwise download makes two of its own first
// and each model is loaded twice.
CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     CtcModelVariant variant) {
  return load(download(directory, variant, false), variant);
}

// `variant` is only stored in the result and does not affect which files are opened, so the caller
// must pass the one that matches the folder.
CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
  logger().info("Loading CTC models directly from: " + directory.string());
  std::shared_ptr<MLModel> mel =
      loadDirectly(directory, ModelNames::CTC::melSpectrogram, ModelNames::CTC::melSpectrogramPath,
                   melSpectrogramConfiguration());
  MLModelConfiguration configuration = defaultConfiguration();
  std::shared_ptr<MLModel> encoder = loadDirectly(
      directory, ModelNames::CTC::audioEncoder, ModelNames::CTC::audioEncoderPath, configuration);
  // The mel part of this message is fixed text and has to be changed by hand if
  // melSpectrogramConfiguration changes.
  logger().info("CTC encoder loaded with computeUnits: " +
                text(MLModelConfigurationUtils::computeUnitsName(configuration.computeUnits)
                         .value_or("unknown")) +
                " (MelSpectrogram: cpuOnly)");
  std::unordered_map<int, std::string> vocabulary = loadVocabulary(directory);
  logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                " vocab tokens)");
  return {std::move(mel), std::move(encoder), std::move(configuration), std::move(vocabulary),
          variant};
}

MLModelConfiguration CtcModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

// Used by download and loadDirect. load names cpuOnly itself, so a change of compute units here
// has to be repeated there.
MLModelConfiguration CtcModels::melSpectrogramConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuOnly);
}

}  // namespace sonarelle
