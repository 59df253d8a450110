#include "ASR/SenseVoice/SenseVoiceModels.h"

#include <string_view>
#include <system_error>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Shared/VocabularyJson.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelCache.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("SenseVoiceModels");
  return instance;
}

std::filesystem::path modelsRoot() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::shared_ptr<platform::MLModel> loadModel(const std::filesystem::path& directory,
                                             std::string_view name,
                                             platform::MLComputeUnits computeUnits) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  auto model = ModelPackageLoader::loadCompiledOrPackage(directory, name, configuration);
  if (!model) throw ASRError::processingFailed("SenseVoice model not found: " + std::string(name));
  return model;
}

}  // namespace

std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
  return {std::string(ModelNames::SenseVoice::preprocessorFile),
          std::string(precision.encoderModelName()) + ".mlmodelc",
          std::string(ModelNames::SenseVoice::vocabularyFile)};
}

std::filesystem::path SenseVoiceModels::defaultDirectory() {
  return modelsRoot() / std::string(Repo(Repo::senseVoiceSmall).folderName());
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
  const std::filesystem::path directory = defaultDirectory();
  return ModelHub::loadWithRecovery(Repo::senseVoiceSmall, modelsRoot(), requiredFiles(precision),
                                    precision.rawValue(), DownloadConfig::default_(),
                                    progressHandler, [&] { return load(directory, precision); });
}

SenseVoiceModels SenseVoiceModels::load(const std::filesystem::path& directory,
                                        SenseVoiceEncoderPrecision precision) {
  SenseVoiceModels models;
  models.preprocessor =
      loadModel(directory, ModelNames::SenseVoice::preprocessor, platform::MLComputeUnits::cpuOnly);
  models.encoder =
      loadModel(directory, precision.encoderModelName(), precision.encoderComputeUnits());
  models.vocabulary =
      VocabularyJson::read(directory / std::string(ModelNames::SenseVoice::vocabularyFile));
  logger().info("Loaded SenseVoice (encoder: " + std::string(precision.rawValue()) +
                ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

std::filesystem::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                                 const DownloadProgressHandler& progressHandler) {
  const std::filesystem::path directory = defaultDirectory();
  if (force) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  } else if (modelsExist(directory, precision)) {
    logger().info("SenseVoice models already present at: " + directory.string());
    return directory;
  }
  logger().info("Downloading SenseVoice models from HuggingFace...");
  ModelHub::download(Repo::senseVoiceSmall, modelsRoot(), precision.rawValue(), {},
                     DownloadConfig::default_(), progressHandler, std::nullopt);
  logger().info("Successfully downloaded SenseVoice models");
  return directory;
}

bool SenseVoiceModels::modelsExist(const std::filesystem::path& directory,
                                   SenseVoiceEncoderPrecision precision) {
  return ModelCache::incompleteFiles(directory, requiredFiles(precision)).empty();
}

}  // namespace sonarelle
