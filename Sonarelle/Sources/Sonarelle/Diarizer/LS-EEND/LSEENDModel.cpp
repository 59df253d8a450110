/*
 * Loads a step model, reads its geometry and runs single steps on inputs owned by the callers.
 * Both loading routes end in the constructor that takes a loaded model, where metadataOf refuses
 * an unusable geometry before any tensor is sized from it. predict then lets the model write into
 * the tensors bound by the input and copies the wanted rows out. The model keeps no stream state
 * of its own here; the caches travel with the LSEENDInput.
 */
#include "Diarizer/LS-EEND/LSEENDModel.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Diarizer/LS-EEND/LSEENDError.h"
#include "Foundation/FileManager.h"
#include "Foundation/JSONCoding.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/VDSP.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelCache.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

namespace fs = std::filesystem;

const AppLogger& modelLogger() {
  // Allocated once and never deleted, so it can still be used while other static objects are being
  // destroyed.
  static const AppLogger* const logger = new AppLogger("LS-EEND Model");
  return *logger;
}

LSEENDMetadata metadataOf(const platform::MLModel& model) {
  const auto& creatorDefined = model.modelDescription().metadata.creatorDefined;
  if (!creatorDefined) {
    throw LSEENDError::initializationFailed("No `config` found in model metadata");
  }
  const auto config = creatorDefined->find("config");
  if (config == creatorDefined->end()) {
    throw LSEENDError::initializationFailed("No `config` found in model metadata");
  }
  const LSEENDMetadata metadata = LSEENDMetadata::decode(platform::JSONObjectDecoder::parse(
      config->second, platform::JSONKeyDecodingStrategy::convertFromSnakeCase));
  // LSEENDInput and LSEENDState cast these values to int without checking, so they have to be
  // refused here.
  if (const std::optional<std::string> invalid = metadata.invalidField()) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND metadata: " + *invalid);
  }
  return metadata;
}

platform::MLModelConfiguration configurationWith(platform::MLComputeUnits computeUnits) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  return configuration;
}

bool isComplete(const fs::path& repositoryFolder, const std::string& relativePath) {
  return ModelCache::incompleteFiles(repositoryFolder, {relativePath}).empty();
}

}  // namespace

LSEENDModel::LSEENDModel(const fs::path& modelURL, platform::MLComputeUnits computeUnits)
    : LSEENDModel(ModelPackageLoader::load(modelURL, configurationWith(computeUnits))) {}

// metadata_ is declared before model_ and so is initialised first; the other way round, `model`
// would already be moved from when it is read. The pointer must not be null.
LSEENDModel::LSEENDModel(std::shared_ptr<platform::MLModel> model)
    : metadata_(metadataOf(*model)), model_(std::move(model)) {}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(
    ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
    const std::optional<fs::path>& cacheDirectory, platform::MLComputeUnits computeUnits,
    const DownloadProgressHandler&) {
  const fs::path base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  platform::FileManager::createDirectory(base, true);
  const Repo repo = variant.repo();
  const fs::path repositoryFolder = base / std::string(repo.folderName());
  const std::string fileName = variant.fileName(stepSize);
  const std::optional<std::string_view> subPath = repo.subPath();
  // Relative to the repository folder, with the sub-path in front when the repository has one; the
  // completeness check, the download and modelURL all build on this same value.
  const std::string relativePath = subPath ? std::string(*subPath) + "/" + fileName : fileName;
  const fs::path modelURL = repositoryFolder / relativePath;

  // A folder left by an interrupted download is not a model: the folder download resumes it.
  if (!isComplete(repositoryFolder, relativePath)) {
    modelLogger().info("Models not found in cache at " + modelURL.string() + "; downloading " +
                       relativePath + "\u2026");
    ModelHub::download(repo, relativePath, repositoryFolder, DownloadConfig::default_());
  }
  // Checked again because a download that returns without an error does not prove that the model's
  // files are all there.
  if (!isComplete(repositoryFolder, relativePath)) {
    throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                            modelURL.string() + ". " +
                                            "Expected HF path: " + fileName);
  }
  return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) {
  // Held until the rows are copied out, so steps of different streams on this model run one after
  // another.
  const std::lock_guard guard(lock_);
  // The returned features are not needed: the probabilities and new caches land in the tensors
  // bound by predictionOptions.
  model_->prediction(input, input.predictionOptions());
  const int chunkSize = static_cast<int>(metadata_.chunkSize);
  const int speakers = static_cast<int>(metadata_.maxSpeakers);
  // A caller-set count outside the step would read outside the output.
  const int warmup = std::clamp(input.warmupFrames(), 0, chunkSize);
  const int rows = chunkSize - warmup;
  // Comes after the prediction on purpose: a step made up wholly of warm-up frames yields nothing
  // but must still advance the caches.
  if (rows < 1 || speakers < 1) return {};
  const platform::MLMultiArray& probs = *input.outputProbs();
  const std::vector<int>& strides = probs.strides();
  // The copy below reads a row's speakers as adjacent floats, so any other innermost stride would
  // pick up wrong values.
  if (strides.empty() || strides.back() != 1) {
    throw LSEENDError::inferenceFailed(
        "Probs innermost stride must be 1. CoreML model produced strides: " +
        bracketedShape(strides) + ".");
  }
  const ModelOutputReader reader(probs, 3, 3, ModelOutputReader::float32);
  if (!reader.readable()) throw LSEENDError::inferenceFailed(reader.refusal("probs"));
  // Rows may be padded, so the distance between them is taken from the array and not from
  // maxSpeakers. With warmup 4 and a row stride of 16, reading starts 64 floats in.
  const int rowStride = strides[1];
  std::vector<float> result(static_cast<std::size_t>(rows) * static_cast<std::size_t>(speakers));
  const float* first = static_cast<const float*>(probs.dataPointer()) +
                       static_cast<std::ptrdiff_t>(warmup) * rowStride;
  // Copies `speakers` columns of `rows` rows and drops the padding: chunkSize 10, warmup 4 and 3
  // speakers give 6 rows, 18 floats packed together.
  platform::vDSP_mmov(first, result.data(), static_cast<std::size_t>(speakers),
                      static_cast<std::size_t>(rows), static_cast<std::size_t>(rowStride),
                      static_cast<std::size_t>(speakers));
  return result;
}

}  // namespace sonarelle
