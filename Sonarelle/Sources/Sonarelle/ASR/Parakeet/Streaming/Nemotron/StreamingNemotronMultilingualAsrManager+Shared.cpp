// Shared model sets: one directory loaded once, and recognisers bound to it, each with its own
// streaming state, prediction options and step buffers.
#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "ASR/Parakeet/Streaming/Tokenizer.h"
#include "Foundation/Data.h"
#include "Foundation/FileManager.h"
#include "Foundation/Directories.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/ProcessInfo.h"
#include "Foundation/UnicodeText.h"
#include "ModelNames/Repo.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

namespace fs = std::filesystem;

// A package is compiled for this load only; its compiled copy is removed once loaded.
std::shared_ptr<platform::MLModel> loadShared(const fs::path& directory, const std::string& compiledName,
                                              const std::string& packageName,
                                              const platform::MLModelConfiguration& configuration) {
  if (platform::FileManager::fileExists(directory / compiledName)) {
    return platform::MLModel::load(directory / compiledName, configuration);
  }
  if (platform::FileManager::fileExists(directory / packageName)) {
    return ModelPackageLoader::compileAndLoad(directory / packageName, configuration);
  }
  throw ASRError::processingFailed("Neither " + compiledName + " nor " + packageName + " found in " +
                                   directory.string());
}

std::shared_ptr<platform::MLModel> loadOptionalShared(const fs::path& directory, const std::string& name,
                                                      const platform::MLModelConfiguration& configuration,
                                                      const AppLogger& logger) {
  if (platform::FileManager::fileExists(directory / (name + ".mlmodelc"))) {
    auto model = platform::MLModel::load(directory / (name + ".mlmodelc"), configuration);
    logger.info("Loaded shared " + name + ".mlmodelc");
    return model;
  }
  if (platform::FileManager::fileExists(directory / (name + ".mlpackage"))) {
    auto model = ModelPackageLoader::compileAndLoad(directory / (name + ".mlpackage"), configuration);
    logger.info("Compiled + loaded shared " + name + ".mlpackage");
    return model;
  }
  return nullptr;
}

}  // namespace

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, std::optional<platform::MLModelConfiguration> configuration) {
  const AppLogger logger(AppLogger::defaultSubsystem(), "NemotronMultilingualStreaming");
  const platform::MLModelConfiguration chosen = configuration ? *configuration : defaultModelConfiguration();
  logger.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");
  const fs::path metadata = directory / "metadata.json";
  if (!platform::FileManager::fileExists(metadata)) {
    throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
  }
  SharedNemotronMultilingualModels models;
  models.config = NemotronMultilingualStreamingConfig::fromMetadataFile(metadata);
  models.config.checkUsable();
  logger.info("Loaded multilingual config: " + std::to_string(models.config.chunkMs) + "ms chunks, vocab=" +
              std::to_string(models.config.vocabSize) + ", " + std::to_string(models.config.numPrompts) + " prompts");

  models.encoder = loadShared(directory, "encoder.mlmodelc", "encoder.mlpackage", chosen);
  if (encoderKeepsState(models.encoder)) {
    logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
    models.encoderIsStateful = true;
  }
  models.decoder = loadOptionalShared(directory, "decoder", chosen, logger);
  models.joint = loadOptionalShared(directory, "joint", chosen, logger);
  // The first fused decoder present; the later ones are not looked for.
  models.decoderJointArgmax = loadOptionalShared(directory, "decoder_joint_argmax", chosen, logger);
  if (!models.decoderJointArgmax) {
    models.decoderJointNoEncProj = loadOptionalShared(directory, "decoder_joint_noencproj", chosen, logger);
  }
  if (!models.decoderJointArgmax && !models.decoderJointNoEncProj) {
    models.decoderJoint = loadOptionalShared(directory, "decoder_joint", chosen, logger);
  }
  const platform::MLModelConfiguration batchedConfiguration =
      computeUnitOverride("SONARELLE_JOINT_BATCHED_CU", chosen, logger);
  models.jointNoEncProjBatched = loadOptionalShared(directory, "joint_noencproj_batched", batchedConfiguration, logger);

  const bool fused = models.decoderJoint || models.decoderJointArgmax || models.decoderJointNoEncProj;
  const bool barePair = models.decoder && models.joint;
  if (!fused && !barePair) {
    throw ASRError::processingFailed("No decode path in " + directory.string() +
                                     ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                     "joint.mlmodelc.");
  }
  if (models.jointNoEncProjBatched && !barePair) {
    throw ASRError::processingFailed(
        "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \u2014 K=4 needs both. "
        "Either add them or remove the smart-spec asset.");
  }
  if (!models.jointNoEncProjBatched && fused && !models.decoder && !models.joint) {
    logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
  }
  models.tokenizer =
      std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json", models.config.langTagTokenIds);
  models.mlConfiguration = std::make_shared<const platform::MLModelConfiguration>(chosen);
  logger.info("Shared models preload complete \u2014 ready for N consumers");
  return models;
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& models) {
  Lock processing(processingMutex_);
  const NemotronMultilingualStreamingConfig& config = models.config;
  auto melExtractor = NemotronMelExtractor::make(static_cast<int>(config.melFeatures));
  auto prefetchMelExtractor = NemotronMelExtractor::make(static_cast<int>(config.melFeatures));
  int k = jointNoEncProjBatchedK_;
  if (models.jointNoEncProjBatched) k = batchedJointKOf(*models.jointNoEncProjBatched).value_or(k);
  // Only a stateful set's encoder gets a state; one left by an earlier set would feed nothing.
  std::shared_ptr<platform::MLState> encoderState =
      models.encoderIsStateful && models.encoder ? models.encoder->makeState() : nullptr;
  {
    Lock state(stateMutex_);
    if (models.mlConfiguration) mlConfiguration_ = *models.mlConfiguration;
    config_ = config;
    lastToken_ = static_cast<std::int32_t>(config.blankIdx);
    currentPromptId_ = static_cast<std::int32_t>(config.defaultPromptId);
    melExtractor_ = std::move(melExtractor);
    prefetchMelExtractor_ = std::move(prefetchMelExtractor);
    encoder_ = models.encoder;
    decoder_ = models.decoder;
    joint_ = models.joint;
    decoderJoint_ = models.decoderJoint;
    decoderJointArgmax_ = models.decoderJointArgmax;
    decoderJointNoEncProj_ = models.decoderJointNoEncProj;
    jointNoEncProjBatched_ = models.jointNoEncProjBatched;
    tokenizer_ = models.tokenizer;
    jointNoEncProjBatchedK_ = k;
    encoderState_ = std::move(encoderState);
    // Loading on demand reads the directory of this set's models only.
    modelDirectory_.reset();
  }
  // The bias is spelled in the bound tokenizer's pieces.
  rebuildVocabularyBias();
  resetStates();
  makeModelPredictionOptions();
  makeStepBuffers();
  logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config.chunkMs) +
               "ms chunks).");
}

// --- Variant download ---

std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
  const std::string lowered = platform::UnicodeText::lowercased(languageCode);
  for (const char* code : {"en", "es", "fr", "it", "pt", "de"}) {
    if (lowered == code) return "latin";
  }
  return "multilingual";
}

bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                           const fs::path& metadataPath) noexcept {
  try {
    const NemotronMultilingualStreamingConfig config = NemotronMultilingualStreamingConfig::fromMetadataFile(metadataPath);
    const platform::Data text = platform::Data::contentsOfRegularFile(tokenizerPath, Tokenizer::kMaxVocabularyBytes);
    const platform::JSONObjectDecoder object = platform::JSONObjectDecoder::parse(text.view());
    bool corrupt = false;
    for (const std::string& key : object.keys()) {
      // Every value must be a piece; a decode that fails means this is no vocabulary file.
      if (object.decodeString(key) != "<blank>") continue;
      const std::optional<std::int64_t> id = Tokenizer::parseTokenId(key);
      if (id && *id != config.blankIdx) corrupt = true;
    }
    return corrupt;
  } catch (...) {
    return false;
  }
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, int chunkMs,
                                                                  const std::optional<fs::path>& baseDirectory,
                                                                  const DownloadProgressHandler& progressHandler) {
  const AppLogger logger(AppLogger::defaultSubsystem(), "NemotronMultilingualStreaming");
  std::string subfolder = languageDirectory(languageCode);
  subfolder.append("/").append(std::to_string(chunkMs)).append("ms");
  const fs::path base =
      baseDirectory ? *baseDirectory : platform::applicationSupportDirectory() / "Sonarelle" / "Models";
  const fs::path repository = base / std::string(Repo(Repo::nemotronMultilingual).folderName());
  const fs::path variant = repository / subfolder;
  // Model packages are never fetched: a variant holds compiled models only.
  const auto download = [&] {
    ModelHub::download(Repo::nemotronMultilingual, subfolder, repository, DownloadConfig::default_(), progressHandler,
                       [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
  };
  if (!platform::FileManager::fileExists(variant / "metadata.json")) {
    logger.info("Downloading multilingual variant " + subfolder + " (.mlmodelc only)...");
    download();
    return variant;
  }
  const fs::path tokenizer = variant / "tokenizer.json";
  if (!tokenizerHasCorruptBlankEntry(tokenizer, variant / "metadata.json")) {
    logger.info("Using cached multilingual variant at " + variant.string());
    return variant;
  }
  logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                 " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
  fs::path backup = tokenizer;
  backup += ".corrupt";
  try {
    platform::FileManager::removeItem(backup);
  } catch (const std::exception&) {
    // Usually there is none.
  }
  platform::FileManager::moveItem(tokenizer, backup);
  try {
    download();
  } catch (const std::exception& error) {
    try {
      platform::FileManager::moveItem(backup, tokenizer);
    } catch (const std::exception&) {
      // The backup stays; the next call tries the repair again.
    }
    logger.warning("Could not re-download tokenizer.json (" + localizedDescriptionOf(error) +
                   "); keeping the cached copy");
    return variant;
  }
  try {
    platform::FileManager::removeItem(backup);
  } catch (const std::exception&) {
    // A stale backup is removed before the next one is made.
  }
  logger.info("Repaired tokenizer.json for " + subfolder);
  return variant;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, int chunkMs, const std::optional<fs::path>& baseDirectory,
    std::optional<platform::MLModelConfiguration> configuration, const DownloadProgressHandler& progressHandler) {
  return preloadShared(downloadVariant(languageCode, chunkMs, baseDirectory, progressHandler), std::move(configuration));
}

}  // namespace sonarelle
