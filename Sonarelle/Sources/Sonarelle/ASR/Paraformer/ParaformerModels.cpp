/*
 * Names, fetches and loads the four models and the vocabulary that the recogniser needs for one
 * precision. The same required-file set drives the recovering load, the plain download and the
 * existence check, so a file added to load must be added there too. All precisions share one
 * repository folder and differ only in their encoder and decoder names.
 */
#include "ASR/Paraformer/ParaformerModels.h"

#include <optional>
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
  static const AppLogger instance("ParaformerModels");
  return instance;
}

constexpr std::string_view kEngine = "Paraformer";

// The precision supplies bare model names, which load passes on as they are; the file set needs
// the folder name with its suffix.
std::string compiled(std::string_view name) { return std::string(name) + ".mlmodelc"; }

}  // namespace

std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
  return {std::string(ModelNames::ParaformerZh::preprocessorFile), compiled(precision.encoderModelName()),
          std::string(ModelNames::ParaformerZh::cifAlphasFile), compiled(precision.decoderModelName()),
          std::string(ModelNames::ParaformerZh::vocabularyFile)};
}

std::filesystem::path ParaformerModels::defaultDirectory() {
  return RecogniserModelFolder::modelsRoot() / std::string(Repo(Repo::paraformerLargeZh).folderName());
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
  const std::filesystem::path directory = defaultDirectory();
  // The load step is handed over as a callback that reads `directory`, so that path must stay the
  // models root plus this repository's folder name. The lambda captures locals by reference and
  // must not outlive this call.
  return ModelHub::loadWithRecovery(Repo::paraformerLargeZh, RecogniserModelFolder::modelsRoot(),
                                    requiredFiles(precision), std::nullopt, DownloadConfig::default_(),
                                    progressHandler, [&] { return load(directory, precision); });
}

ParaformerModels ParaformerModels::load(const std::filesystem::path& directory, ParaformerPrecision precision) {
  using platform::MLComputeUnits;
  using RecogniserModelFolder::loadModel;
  ParaformerModels models;
  // The preprocessor is limited to the CPU, while the other three models may also use the Neural
  // Engine.
  models.preprocessor = loadModel(directory, ModelNames::ParaformerZh::preprocessor, MLComputeUnits::cpuOnly, kEngine);
  models.encoder = loadModel(directory, precision.encoderModelName(), MLComputeUnits::cpuAndNeuralEngine, kEngine);
  models.cifAlphas =
      loadModel(directory, ModelNames::ParaformerZh::cifAlphas, MLComputeUnits::cpuAndNeuralEngine, kEngine);
  models.decoder = loadModel(directory, precision.decoderModelName(), MLComputeUnits::cpuAndNeuralEngine, kEngine);
  models.vocabulary = VocabularyJson::read(directory / std::string(ModelNames::ParaformerZh::vocabularyFile));
  logger().info("Loaded Paraformer (encoder/decoder: " + std::string(precision.rawValue()) +
                ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
  return models;
}

std::filesystem::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                                 const DownloadProgressHandler& progressHandler) {
  return RecogniserModelFolder::download(Repo::paraformerLargeZh, requiredFiles(precision), std::nullopt,
                                         force, progressHandler, kEngine, logger());
}

bool ParaformerModels::modelsExist(const std::filesystem::path& directory, ParaformerPrecision precision) {
  // Only this precision's files count, so a folder complete for one precision can still give false
  // for another.
  return ModelCache::incompleteFiles(directory, requiredFiles(precision)).empty();
}

}  // namespace sonarelle
