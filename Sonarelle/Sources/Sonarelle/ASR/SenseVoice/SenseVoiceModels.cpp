/*
 * Brings the files of one encoder precision into the cache folder and loads them as a model set.
 * requiredFiles is the shared list behind downloading and checking, while load opens its models by
 * bare name and reads the vocabulary by file name. downloadAndLoad joins the two halves by handing
 * load to the hub as a callback, so the hub can decide when to run it and whether to run it again.
 */
#include "ASR/SenseVoice/SenseVoiceModels.h"

#include <string_view>

#include "ASR/Shared/RecogniserModelFolder.h"
#include "ASR/Shared/VocabularyJson.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelNames/Repo.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelCache.h"
#include "Shared/Download/ModelHub.h"

namespace sonarelle {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("SenseVoiceModels");
  return instance;
}

constexpr std::string_view kEngine = "SenseVoice";

}  // namespace

// The encoder name has no extension, so the compiled suffix is added here: int8 gives
// "SenseVoiceSmall_int8.mlmodelc". A file that load starts to read must be added here too, or it
// would be neither downloaded nor checked.
std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
  return {std::string(ModelNames::SenseVoice::preprocessorFile),
          std::string(precision.encoderModelName()) + ".mlmodelc",
          std::string(ModelNames::SenseVoice::vocabularyFile)};
}

std::filesystem::path SenseVoiceModels::defaultDirectory() {
  return RecogniserModelFolder::modelsRoot() / std::string(Repo(Repo::senseVoiceSmall).folderName());
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
  // The hub gets the models root and the repo, while the callback reads this directory. Both must
  // lead to the same folder, or the load would look beside the downloaded files.
  const std::filesystem::path directory = defaultDirectory();
  return ModelHub::loadWithRecovery(Repo::senseVoiceSmall, RecogniserModelFolder::modelsRoot(),
                                    requiredFiles(precision),
                                    precision.rawValue(), DownloadConfig::default_(),
                                    progressHandler, [&] { return load(directory, precision); });
}

// A throw at any step discards the partly filled record, so a caller gets a whole set or none.
SenseVoiceModels SenseVoiceModels::load(const std::filesystem::path& directory,
                                        SenseVoiceEncoderPrecision precision) {
  SenseVoiceModels models;
  models.preprocessor = RecogniserModelFolder::loadModel(
      directory, ModelNames::SenseVoice::preprocessor, platform::MLComputeUnits::cpuOnly, kEngine);
  models.encoder = RecogniserModelFolder::loadModel(directory, precision.encoderModelName(),
                                                    precision.encoderComputeUnits(), kEngine);
  models.vocabulary =
      VocabularyJson::read(directory / std::string(ModelNames::SenseVoice::vocabularyFile));
  logger().info("Loaded SenseVoice (encoder: " + std::string(precision.rawValue()) +
                ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

std::filesystem::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                                 const DownloadProgressHandler& progressHandler) {
  return RecogniserModelFolder::download(Repo::senseVoiceSmall, requiredFiles(precision),
                                         precision.rawValue(), force, progressHandler, kEngine,
                                         logger());
}

// Checks one precision only: a folder holding just the int8 encoder, the preprocessor and the
// vocabulary passes for int8 and fails for fp16.
bool SenseVoiceModels::modelsExist(const std::filesystem::path& directory,
                                   SenseVoiceEncoderPrecision precision) {
  return ModelCache::incompleteFiles(directory, requiredFiles(precision)).empty();
}

}  // namespace sonarelle
