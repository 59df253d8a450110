/*
 * Builds a ready model set from a folder of files and refuses one whose parts do not fit together.
 * downloadAndLoad has the hub fill the cache folder and passes load as a callback; load also works
 * alone on a directory the caller picks. Both check the system version before anything else. load
 * reads the models, the vocabulary and the tables through the helpers, then compares the lengths
 * with the config, so a set that comes back has the sizes named there.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"

#include <cstring>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Shared/RecogniserModelFolder.h"
#include "Foundation/Data.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/ProcessInfo.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::NemotronTranscribeLite;
namespace Config = NemotronTranscribeLiteConfig;

const AppLogger& logger() {
  static const AppLogger instance("NemotronTranscribeLiteModels");
  return instance;
}

// Far above the real files (the vocabulary is well under 1 MB, the filterbank 131,584 bytes),
// low enough to refuse anything that is not one of them before reading it.
constexpr std::size_t kMaxAssetBytes = 64u << 20;

// The blank takes the id right after the last piece, so its id doubles as the piece count: ids 0
// to 23,861 are pieces and 23,862 is the blank.
constexpr int kVocabularySize = Config::blankId;

// `relativeName` ends in ".mlmodelc"; the package beside it ends in ".mlpackage".
std::shared_ptr<platform::MLModel> loadModel(std::string_view relativeName, const fs::path& directory,
                                             const platform::MLModelConfiguration& configuration) {
  // "coreml/lite_encoder_w48.mlmodelc" gives the stem "coreml/lite_encoder_w48", which fits the
  // compiled model and the package alike.
  const std::string_view stem = relativeName.substr(0, relativeName.rfind('.'));
  auto model = ModelPackageLoader::loadCompiledOrPackage(directory, stem, configuration);
  if (!model) {
    throw ASRError::processingFailed("Nemotron 3.5 Transcribe Lite model not found: " + std::string(relativeName));
  }
  return model;
}

std::vector<std::string> loadVocabulary(const fs::path& file) {
  const platform::Data contents = platform::Data::contentsOfRegularFile(file, kMaxAssetBytes);
  // Parsed documents are walked recursively; a vocabulary never nests this deep.
  if (!platform::jsonNestsWithin(contents.view())) throw platform::jsonReadCorruptError();
  // With exceptions off a syntax error yields a discarded document, so callers see the platform's
  // corrupt-data error and not the parser's own type.
  const nlohmann::json document = nlohmann::json::parse(contents.view(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw platform::jsonReadCorruptError();
  const auto expectedArray = [&] {
    return ASRError::processingFailed("Failed to parse " + file.filename().string() + " (expected a JSON array)");
  };
  if (!document.is_array()) throw expectedArray();
  std::vector<std::string> pieces;
  pieces.reserve(document.size());
  for (const nlohmann::json& piece : document) {
    // One entry that is not a string refuses the whole file; skipping it would shift the id of
    // each later piece, since the index is the id.
    if (!piece.is_string()) throw expectedArray();
    pieces.push_back(piece.get<std::string>());
  }
  return pieces;
}

std::vector<float> loadFloats(const fs::path& file) {
  const platform::Data contents = platform::Data::contentsOfRegularFile(file, kMaxAssetBytes);
  const std::string_view bytes = contents.view();
  // 1,600 bytes make 400 values; 1,602 would leave half a value over and are refused. Whether the
  // count is the right one is checked in load.
  if (bytes.size() % sizeof(float) != 0) {
    throw ASRError::processingFailed(file.filename().string() + " is not a float32 table");
  }
  // The tables are little-endian, as is every host this runs on.
  std::vector<float> values(bytes.size() / sizeof(float));
  // Copied bytewise because a byte view promises no alignment for float. An empty file skips the
  // call, as memcpy must not be given null pointers even for zero bytes.
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

}  // namespace

void NemotronTranscribeLiteModels::requireSupportedSystem() {
  if (!platform::ProcessInfo::processInfo().isOperatingSystemAtLeast({15, 0, 0})) {
    throw ASRError::unsupportedPlatform("Nemotron 3.5 Transcribe Lite needs macOS 15 / iOS 18 or newer");
  }
}

fs::path NemotronTranscribeLiteModels::defaultDirectory() {
  return RecogniserModelFolder::modelsRoot() / std::string(Repo(Repo::nemotron35TranscribeLite).folderName());
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::downloadAndLoad(
    platform::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
  requireSupportedSystem();
  const fs::path root = RecogniserModelFolder::modelsRoot();
  const fs::path directory = root / std::string(Repo(Repo::nemotron35TranscribeLite).folderName());
  // The hub is given the root, while the callback loads from the repository's folder beneath it.
  // The callback can run twice, since a failed first load is followed by a fresh download; load
  // starts from an empty record each time, so nothing carries over from the failed try.
  return ModelHub::loadWithRecovery(Repo::nemotron35TranscribeLite, root, Names::requiredModels(), std::nullopt,
                                    DownloadConfig::default_(), progressHandler,
                                    [&] { return load(directory, computeUnits); });
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::load(const fs::path& directory,
                                                                platform::MLComputeUnits computeUnits) {
  requireSupportedSystem();
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  NemotronTranscribeLiteModels models;
  models.encoder = loadModel(Names::encoderFile, directory, configuration);
  models.ctcHead = loadModel(Names::ctcHeadFile, directory, configuration);
  models.vocabulary = loadVocabulary(directory / std::string(Names::vocabularyFile));
  models.melWindow = loadFloats(directory / std::string(Names::melWindowFile));
  models.melFilterbank = loadFloats(directory / std::string(Names::melFilterbankFile));

  // The window needs 400 values and the filterbank 128 × 257 = 32,896. The message gives both
  // sizes, so it shows which one is off.
  if (models.melWindow.size() != static_cast<std::size_t>(Config::winLength) ||
      models.melFilterbank.size() != static_cast<std::size_t>(Config::melFilterbankValues)) {
    std::string message = "Unexpected mel table sizes: window ";
    message.append(std::to_string(models.melWindow.size()))
        .append(", filterbank ")
        .append(std::to_string(models.melFilterbank.size()));
    throw ASRError::processingFailed(message);
  }
  // A longer list would put a piece on the blank's id, and a shorter one would leave ids without
  // text.
  if (models.vocabulary.size() != static_cast<std::size_t>(kVocabularySize)) {
    std::string message = "Unexpected vocabulary size ";
    message.append(std::to_string(models.vocabulary.size())).append(", expected ").append(std::to_string(kVocabularySize));
    throw ASRError::processingFailed(message);
  }
  logger().info("Loaded Nemotron 3.5 Transcribe Lite (vocab " + std::to_string(kVocabularySize) + ")");
  return models;
}

}  // namespace sonarelle
