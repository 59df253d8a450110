/*
 * Finds, fetches and loads the files of one Canary precision. The precision selects the encoder
 * and decoder names, the compute units of those two and the variant asked of the hub.
 * downloadAndLoad chains the two main steps: download returns the cache folder, and load reads the
 * models and the vocabulary from it. The presence check decides whether the hub is contacted at
 * all, unless a download is forced.
 */
#include "ASR/Canary/CanaryModels.h"

#include <string>
#include <system_error>

#include "ASR/Shared/RecogniserModelFolder.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelNames/Repo.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"

namespace sonarelle {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("CanaryModels");
  return instance;
}

constexpr std::string_view kEngine = "Canary";

}  // namespace

// The return after the switch only serves a value outside the three cases, which then falls back
// to the int4 file. decoderName does the same, so the two stay a matching pair.
std::string_view CanaryModels::encoderName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::int4: return ModelNames::Canary::encoderInt4;
    case CanaryPrecision::fp16: return ModelNames::Canary::encoder;
    case CanaryPrecision::int8: return ModelNames::Canary::encoderInt8;
  }
  return ModelNames::Canary::encoderInt4;
}

std::string_view CanaryModels::decoderName(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::int4: return ModelNames::Canary::decoderInt4;
    case CanaryPrecision::fp16: return ModelNames::Canary::decoder;
    case CanaryPrecision::int8: return ModelNames::Canary::decoderInt8;
  }
  return ModelNames::Canary::decoderInt4;
}

platform::MLComputeUnits CanaryModels::encoderDecoderComputeUnits(CanaryPrecision precision) {
  return precision == CanaryPrecision::int8 ? platform::MLComputeUnits::cpuOnly
                                            : platform::MLComputeUnits::cpuAndNeuralEngine;
}

std::filesystem::path CanaryModels::defaultDirectory() {
  return RecogniserModelFolder::modelsRoot() / std::string(Repo(Repo::canary1bV2).folderName());
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision,
                                           const DownloadProgressHandler& progressHandler) {
  // Passes `false` for force, so a complete folder is loaded without a new download.
  return load(download(precision, false, progressHandler), precision);
}

std::filesystem::path CanaryModels::download(CanaryPrecision precision, bool force,
                                             const DownloadProgressHandler& progressHandler) {
  const std::filesystem::path directory = defaultDirectory();
  // A forced download skips the presence check. Because a failed removal is ignored, old files may
  // still be there when the hub starts.
  if (force) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  } else if (modelsExist(directory, precision)) {
    logger().info("Canary models already present at: " + directory.string());
    return directory;
  }
  std::string line = "Downloading Canary models (";
  logger().info(line.append(precision.rawValue()).append(") from HuggingFace..."));
  // The hub is given the models root, whereas the returned path is the repository's folder beneath
  // it; the two must agree for load to find the files.
  ModelHub::download(Repo::canary1bV2, RecogniserModelFolder::modelsRoot(), precision.rawValue(), {},
                     DownloadConfig::default_(), progressHandler, std::nullopt);
  logger().info("Successfully downloaded Canary models");
  return directory;
}

CanaryModels CanaryModels::load(const std::filesystem::path& directory, CanaryPrecision precision) {
  using platform::MLComputeUnits;
  using RecogniserModelFolder::loadModel;
  // One choice covers both the encoder and the decoder; the preprocessor and the projection have
  // fixed units whatever the precision.
  const MLComputeUnits units = encoderDecoderComputeUnits(precision);
  CanaryModels models;
  models.preprocessor = loadModel(directory, ModelNames::Canary::preprocessor, MLComputeUnits::cpuOnly, kEngine);
  models.encoder = loadModel(directory, encoderName(precision), units, kEngine);
  models.decoder = loadModel(directory, decoderName(precision), units, kEngine);
  models.projection =
      loadModel(directory, ModelNames::Canary::projection, MLComputeUnits::cpuAndNeuralEngine, kEngine);
  models.tokenizer =
      std::make_shared<const Tokenizer>(directory / std::string(ModelNames::Canary::vocabularyFile));
  std::string line = "Loaded Canary (encoder/decoder: ";
  logger().info(line.append(precision.rawValue()).append(")"));
  return models;
}

bool CanaryModels::modelsExist(const std::filesystem::path& directory, CanaryPrecision precision) {
  for (const std::string& name : ModelNames::Canary::requiredModels(precision)) {
    // The error-code overload doesn't throw: a path that can't be examined counts as missing,
    // which leads download to fetch the files.
    std::error_code error;
    if (!std::filesystem::exists(directory / name, error)) return false;
  }
  return true;
}

}  // namespace sonarelle
