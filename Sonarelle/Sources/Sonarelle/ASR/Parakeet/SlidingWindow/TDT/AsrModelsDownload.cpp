// How a TDT model version reaches the model cache: the download with the revision check and
// the direct vocabulary fetch, the completeness and loadability checks of a cache folder, the
// version a folder's name gives, and the vocabulary file.
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsFolders.h"
#include "ASR/Shared/VocabularyJson.h"
#include "Foundation/Data.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileWriting.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/NumberParsing.h"
#include "Foundation/URL.h"
#include "Foundation/UnicodeText.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelRegistry/ModelRegistry.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/ModelCache.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/Download/RevisionMarker.h"
#include "Shared/MLModelConfigurationUtils.h"

namespace sonarelle {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::MLComputeUnits;
using Vocabulary = std::unordered_map<int, std::string>;

// The vocabulary fetch: the model hub's retry policy with its own attempts and back-off.
constexpr int kVocabularyFetchAttempts = 4;
// Passed to ModelHub::fetchFile together with the attempt count by ensureVocabularyDownloaded.
constexpr double kVocabularyFetchMinBackoff = 1.0;  // seconds

AppLogger logger() { return AppLogger("AsrModels"); }

// Thrown while reading a vocabulary whose JSON is well formed but of another shape.
AsrModelsError unexpectedVocabularyFormat() {
  return AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
}

// The map of a vocabulary file's text. Throws unexpectedVocabularyFormat for JSON of another
// shape and nlohmann's errors for text that is not JSON.
Vocabulary vocabularyOfText(std::string_view text) {
  // The nesting test comes before the parse, so text nested too deeply is refused before a
  // document is built from it.
  if (!platform::jsonNestsWithin(text)) throw unexpectedVocabularyFormat();
  const json document = json::parse(text);
  Vocabulary vocabulary;
  if (document.is_array()) {
    vocabulary.reserve(document.size());
    // In the array form a piece's position is its id: ["a", "b"] gives 0 → "a" and 1 → "b".
    int id = 0;
    for (const json& piece : document) {
      if (!piece.is_string()) throw unexpectedVocabularyFormat();
      vocabulary.emplace(id++, piece.get<std::string>());
    }
    return vocabulary;
  }
  if (!document.is_object()) throw unexpectedVocabularyFormat();
  vocabulary.reserve(document.size());
  // In the object form the key is the id as text: {"5": "a"} gives 5 → "a".
  for (const auto& [key, piece] : document.items()) {
    // The value is tested before the key, so a piece that is not a string fails the whole file
    // even under a key that would be skipped.
    if (!piece.is_string()) throw unexpectedVocabularyFormat();
    // Parsed as 64 bits so that the range test sees the full number before it is narrowed:
    // "3000000000" parses, exceeds the largest int and is skipped.
    const std::optional<std::int64_t> id = platform::NumberParsing::parseInteger(key);
    // A key that is no id of this map's range cannot name a token either.
    if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) {
      continue;
    }
    // Assignment, so if two keys parse to the same id the one visited later stays.
    vocabulary[static_cast<int>(*id)] = piece.get<std::string>();
  }
  return vocabulary;
}

// Whether the folder's revision marker accepts `revision`: an unreadable marker does so only
// for "main".
bool markerMatches(const fs::path& folder, const std::string& revision) {
  switch (RevisionMarker::state(folder, revision)) {
    case RevisionMarker::State::matching:
      return true;
    case RevisionMarker::State::absent:
      return revision == "main";
    case RevisionMarker::State::different:
      return false;
  }
  return false;
}

// The marker check and the vocabulary address both take the revision from here, so they cannot
// disagree about which revision is wanted.
std::string revisionOf(Repo repo) {
  return ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
}

}  // namespace

// Returns the target folder as the caller named it, although the files go to the repository folder
// beside it. load works out that same folder from the target, so the result can be passed straight
// on, as downloadAndLoad does. Without `force`, nothing is fetched when both the revision marker
// and the file check accept the folder.
fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force,
                             AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                             std::optional<MLComputeUnits> encoderComputeUnits,
                             const DownloadProgressHandler& progressHandler) {
  checkPlatformSupport(version);
  const fs::path target = directory.value_or(defaultCacheDirectory(version));
  logger().info("Downloading ASR models to: " + target.string());
  const fs::path root = AsrModelsFolders::modelsRoot(target);
  const fs::path folder = AsrModelsFolders::repositoryFolder(target, version);
  const Repo repo = version.repo();
  const std::optional<std::string_view> variant = version.hubVariant(encoderPrecision);

  // Resolved before the forced removal, so a request the version refuses leaves the old
  // folder in place.
  struct DownloadSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
  };
  // There is no configuration parameter here, so the units come from the default one. A caller
  // with its own configuration resolves the encoder's units first and passes them as the request.
  const MLComputeUnits defaultUnits = defaultConfiguration().computeUnits;
  std::vector<DownloadSpec> specs;
  // A fused preprocessor also does the encoder's work and so gets the default units; a separate
  // one runs on the CPU, as it does in load.
  specs.push_back({std::string(ModelNames::ASR::preprocessorFile),
                   version.hasFusedEncoder() ? defaultUnits : MLComputeUnits::cpuOnly});
  if (const auto encoder = version.encoderFileName(encoderPrecision)) {
    specs.push_back({std::string(*encoder), resolvedEncoderComputeUnits(version, defaultUnits,
                                                                        encoderComputeUnits)});
  }
  specs.push_back({std::string(version.decoderFileName()), defaultUnits});
  specs.push_back({std::string(version.jointFileName()), defaultUnits});

  // A forced download removes this version's whole repository folder, the vocabulary included, and
  // skips the check for present files. Other versions' folders below the same root stay, unless
  // they share its folder name.
  if (force) {
    if (platform::FileManager::fileExists(folder)) platform::FileManager::removeItem(folder);
  } else if (markerMatches(folder, revisionOf(repo)) &&
             modelsExist(target, version, encoderPrecision)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }

  // One call for each file, because each file has its own compute units. The returned models are
  // dropped at once: what counts here is the files left on disk.
  for (const DownloadSpec& spec : specs) {
    ModelHub::loadModels(repo, {spec.fileName}, root, spec.computeUnits, variant,
                         DownloadConfig::default_(), progressHandler);
  }
  // Runs after the models, and fetches only when the vocabulary file is still missing by then.
  ensureVocabularyDownloaded(version, encoderPrecision, target);
  logger().info("Successfully downloaded ASR models");
  return target;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return MLModelConfigurationUtils::defaultModelsDirectory(version.repo());
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
  // getRequiredModels leaves the vocabulary out, so it is added here; without it a folder lacking
  // the vocabulary would count as complete and download would return early.
  std::set<std::string> required = getRequiredModels(version, encoderPrecision);
  required.insert(std::string(version.vocabularyFileName()));
  return ModelCache::incompleteFiles(AsrModelsFolders::repositoryFolder(directory, version),
                                     required)
      .empty();
}

// For callers that know only the folder. A name that matches no version is checked as v3, and the
// precision is taken as int8.
bool AsrModels::modelsExist(const fs::path& directory) {
  return modelsExist(directory, inferredVersion(directory).value_or(AsrModelVersion::v3),
                     ParakeetEncoderPrecision::int8);
}

std::optional<AsrModelVersion> AsrModels::inferredVersion(const fs::path& path) {
  // Longer names before the names they contain (tamsic-2.5 before tamsic-2, the clean Velm
  // before the plain one).
  static constexpr std::array<AsrModelVersion::Case, AsrModelVersion::caseCount> candidates{
      AsrModelVersion::tdtCtc110m, AsrModelVersion::v2,       AsrModelVersion::v3,
      AsrModelVersion::redux,      AsrModelVersion::ultra,    AsrModelVersion::tamsic25,
      AsrModelVersion::tamsic2,    AsrModelVersion::velm3Clean, AsrModelVersion::velm3,
      AsrModelVersion::tdtJa};
  // Both sides of each comparison are lowercased, so the case of the folder name does not matter.
  const auto name = [](AsrModelVersion version) {
    return platform::UnicodeText::lowercased(version.repo().folderName());
  };
  // The separator goes first because the filename of "/m/v3/" is empty, and the exact comparison
  // would then find nothing.
  const std::string lastComponent = platform::UnicodeText::lowercased(
      AsrModelsFolders::withoutTrailingSeparator(path).filename().string());
  // Exact names are tried for all candidates before any partial match, so a folder named exactly
  // after one version is not claimed by another whose name merely occurs in the path.
  for (AsrModelVersion version : candidates) {
    if (lastComponent == name(version)) return version;
  }
  const std::string whole = platform::UnicodeText::lowercased(path.string());
  // This pass searches the whole path, so a parent folder can decide the version. The candidates'
  // order matters here: a path with "tamsic-2.5" also contains "tamsic-2", and the first hit wins.
  for (AsrModelVersion version : candidates) {
    if (whole.find(name(version)) != std::string::npos) return version;
  }
  return std::nullopt;
}

// Checks the version's default cache folder by loading each model from it, and reports any
// exception as false after logging it. The vocabulary is checked for presence through modelsExist,
// but its contents are not read.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
  try {
    const fs::path directory = defaultCacheDirectory(version);
    if (!modelsExist(directory, version, encoderPrecision)) {
      logger().info("Model validation failed: model files not found");
      return false;
    }
    const fs::path folder = AsrModelsFolders::repositoryFolder(directory, version);
    std::vector<std::pair<const char*, std::string>> models{
        {"Preprocessor", std::string(ModelNames::ASR::preprocessorFile)}};
    if (const auto encoder = version.encoderFileName(encoderPrecision)) {
      models.emplace_back("Encoder", std::string(*encoder));
    }
    models.emplace_back("Decoder", std::string(version.decoderFileName()));
    models.emplace_back("Joint", std::string(version.jointFileName()));
    // Each model loads for the CPU alone, whatever units a real load would use, so true means that
    // the files open, not that they run on the GPU or the Neural Engine.
    platform::MLModelConfiguration cpu;
    cpu.computeUnits = MLComputeUnits::cpuOnly;
    for (const auto& [label, file] : models) {
      try {
        // The result is dropped at once, so the models are not held in memory together. The inner
        // try exists to name the model that failed.
        platform::MLModel::load(folder / file, cpu);
      } catch (...) {
        logger().error(std::string("Model validation failed: ") + label + " - " +
                       localizedDescriptionOf(std::current_exception()));
        return false;
      }
    }
    return true;
  } catch (...) {
    logger().error("Model validation failed: " +
                   localizedDescriptionOf(std::current_exception()));
    return false;
  }
}

// The precision has no name because the vocabulary's file does not depend on it.
void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision,
                                           const fs::path& directory) {
  const fs::path folder = AsrModelsFolders::repositoryFolder(directory, version);
  const std::string fileName(version.vocabularyFileName());
  const fs::path path = folder / fileName;
  // Presence is enough: an existing file is neither read nor replaced.
  if (platform::FileManager::fileExists(path)) return;
  logger().info("Vocabulary " + fileName + " missing after model download; fetching directly");

  // The repository's root, whatever sub-folder the version's models come from.
  const Repo repo = version.repo();
  const platform::URL url = ModelRegistry::resolveModel(repo.remotePath(), fileName, revisionOf(repo));
  const platform::Data bytes =
      ModelHub::fetchFile(url, fileName, kVocabularyFetchAttempts, kVocabularyFetchMinBackoff);

  // A file that does not parse would fail every later load and, being present, never be
  // fetched again.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // `text` points into `bytes`, which must live until the write below. The size is tested first,
  // so text over the limit is not parsed, and an empty array or object counts as invalid because
  // it gives an empty map.
  bool valid = false;
  try {
    valid = text.size() <= VocabularyJson::kMaxVocabularyBytes && !vocabularyOfText(text).empty();
  } catch (const std::exception&) {
    valid = false;
  }
  if (!valid) {
    throw AsrModelsError::downloadFailed("Vocabulary " + fileName +
                                         " is not a valid vocabulary file");
  }
  platform::FileManager::createDirectory(folder, true);
  // Written atomically, so an interrupted write cannot leave a partial file that the presence test
  // above would then accept.
  platform::writeAtomically(path, text);
  logger().info("Downloaded vocabulary " + fileName + " (" + std::to_string(bytes.size() / 1024) +
                " KB)");
}

// Can return an empty map, for "[]" or for an object without usable keys; load and loadLocal each
// refuse that themselves.
Vocabulary AsrModels::parseVocabulary(const fs::path& file) {
  // Tested apart from the read so that a missing file is reported with its name and location, not
  // as a parsing failure.
  if (!platform::FileManager::fileExists(file)) {
    logger().warning("Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(file.filename().string(), platform::URL::fileURL(file));
  }
  try {
    // The same size limit as for a fetched vocabulary, so a file that ensureVocabularyDownloaded
    // accepted is not refused here for its size.
    const platform::Data data = platform::Data::contentsOfRegularFile(file, VocabularyJson::kMaxVocabularyBytes);
    Vocabulary vocabulary =
        vocabularyOfText({reinterpret_cast<const char*>(data.data()), data.size()});
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) +
                  " tokens from " + file.string());
    return vocabulary;
  } catch (const AsrModelsError&) {
    // Keeps the "unexpected format" message; the handler below would replace it with the general
    // one.
    throw;
  } catch (...) {
    logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " +
                   localizedDescriptionOf(std::current_exception()));
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

}  // namespace sonarelle
