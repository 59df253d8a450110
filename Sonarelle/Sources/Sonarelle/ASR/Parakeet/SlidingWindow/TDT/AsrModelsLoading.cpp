// How a TDT model set is loaded: through the model hub one model at a time (load and its
// wrappers), from a plain folder (loadLocal), and the encoder ladder of a multi-function
// encoder.
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsFolders.h"
#include "Foundation/FileManager.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/NumberParsing.h"
#include "Foundation/ProcessInfo.h"
#include "Foundation/URL.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/MLModelAsset.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"

namespace sonarelle {

namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModel;
using platform::MLModelConfiguration;

// Multi-function encoders need the macOS 15 model runtime.
constexpr long kLadderMinimumMajorVersion = 15;

AppLogger logger() { return AppLogger("AsrModels"); }

// Units without a known name still give a readable log line, with their number in the brackets.
std::string computeUnitsName(MLComputeUnits units) {
  if (const auto name = MLModelConfigurationUtils::computeUnitsName(units)) return std::string(*name);
  return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

// The length in frames of a model's "mel" input: the last dimension of its shape; none when the
// input, its array constraint or its shape is missing.
std::optional<int> melFrames(const MLModel& model) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto mel = inputs.find("mel");
  if (mel == inputs.end() || !mel->second.multiArrayConstraint) return std::nullopt;
  const std::vector<int>& shape = mel->second.multiArrayConstraint->shape;
  if (shape.empty()) return std::nullopt;
  // The frame count comes last: a shape of 1 × 80 × 1501, for example, gives 1501.
  return shape.back();
}

// The model `file` as the fetch step returns it, or null when the result lacks it.
std::shared_ptr<MLModel> fetchModel(Repo repo, const std::string& file, const fs::path& root,
                                    MLComputeUnits units, std::optional<std::string_view> variant,
                                    const DownloadProgressHandler& progressHandler) {
  // Asks for a single file so that each model can have its own compute units. A result without it
  // becomes null here, and the caller chooses the error, since a missing CTC head is acceptable
  // and a missing decoder is not.
  ModelHub::LoadedModels loaded = ModelHub::loadModels(repo, {file}, root, units, variant,
                                                       DownloadConfig::default_(), progressHandler);
  const auto model = loaded.find(file);
  return model == loaded.end() ? nullptr : model->second;
}

// The optional CTC head of the fused version: from the repository folder, else from the CTC
// repository. Never fails the load: every problem is a warning and gives none.
std::shared_ptr<MLModel> loadCtcHead(const fs::path& folder, const fs::path& root,
                                     MLComputeUnits units,
                                     const DownloadProgressHandler& progressHandler) {
  const std::string file(ModelNames::ASR::ctcHeadFile);
  const fs::path local = folder / file;
  // A local head that fails to load is not the end: after the warning, control goes on to the
  // fetch below.
  if (platform::FileManager::fileExists(local)) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    try {
      std::shared_ptr<MLModel> head = MLModel::load(local, configuration);
      logger().info("[Beta] Loaded CTC head model from local directory");
      return head;
    } catch (...) {
      logger().warning("CTC head model found but failed to load: " + local.string());
    }
  }
  try {
    // This is a different repository from the fused version's own, so the file lands in another
    // folder below the same root, and no variant applies. The result can be null without an
    // exception, and then nothing is logged.
    std::shared_ptr<MLModel> head =
        fetchModel(Repo::parakeetCtc110m, file, root, units, std::nullopt, progressHandler);
    if (head) logger().info("[Beta] Loaded CTC head model from HF repo");
    return head;
  } catch (...) {
    logger().warning("CTC head model not available: " +
                     localizedDescriptionOf(std::current_exception()));
    return nullptr;
  }
}

// The ladder's log line: "Encoder ladder: 5.0 s, 10.0 s, 15.0 s".
std::string ladderDescription(const std::vector<EncoderLadderFunction>& ladder) {
  std::string text = "Encoder ladder: ";
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (i > 0) text += ", ";
    text += platform::NumberFormatting::description(ladder[i].seconds) + " s";
  }
  return text;
}

}  // namespace

// Fetches and loads in a fixed order: front end, encoder ladder, decoder, joint network, CTC head,
// vocabulary. The first required part that fails throws, and the parts already loaded are
// released. Only the parent of `directory` matters: for "/m/x" the files are looked for in the
// version's repository folder below "/m".
AsrModels AsrModels::load(const fs::path& directory,
                          const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler) {
  checkPlatformSupport(version);
  logger().info("Loading ASR models from: " + directory.string());
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  const Repo repo = version.repo();
  const fs::path root = AsrModelsFolders::modelsRoot(directory);
  const fs::path folder = AsrModelsFolders::repositoryFolder(directory, version);
  const std::optional<std::string_view> variant = version.hubVariant(encoderPrecision);
  const bool split = !version.hasFusedEncoder();

  struct ModelSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
  };
  const std::string preprocessorFile(ModelNames::ASR::preprocessorFile);
  std::vector<ModelSpec> specs;
  // A separate preprocessor stays on the CPU, while a fused one contains the encoder and so takes
  // the configuration's units. The encoder's units are resolved before the first fetch, so a
  // request tamsic25 refuses costs no download.
  if (split) {
    specs.push_back({preprocessorFile, MLComputeUnits::cpuOnly});
    // The file name can be dereferenced because encoderFileName is empty only for tdtCtc110m, the
    // one version with a fused encoder.
    specs.push_back(
        {std::string(*version.encoderFileName(encoderPrecision)),
         resolvedEncoderComputeUnits(version, config.computeUnits, encoderComputeUnits)});
  } else {
    specs.push_back({preprocessorFile, config.computeUnits});
  }

  // specs[0] is the preprocessor, specs[1] the encoder of a split front end.
  std::vector<std::shared_ptr<MLModel>> kept(specs.size());
  // A null result is not an error yet; the checks after the loop tell the preprocessor and the
  // encoder apart in their messages.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const ModelSpec& spec = specs[i];
    kept[i] = fetchModel(repo, spec.fileName, root, spec.computeUnits, variant, progressHandler);
    if (!kept[i]) continue;
    logger().info("Loaded " + spec.fileName +
                  " with compute units: " + computeUnitsName(spec.computeUnits));
  }
  std::shared_ptr<MLModel> preprocessor = kept[0];
  std::shared_ptr<MLModel> encoder = split ? kept[1] : nullptr;
  if (!preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  if (split && !encoder) {
    throw AsrModelsError::loadingFailed(
        "Failed to load encoder model (required for split frontend)");
  }

  std::vector<EncoderLadderFunction> ladder;
  if (split) {
    // Must follow the loop, since the ladder is read from the encoder file on disk and can share
    // the encoder just loaded. It uses the same compute units, so its functions obey the rule
    // already applied to the full encoder. An empty ladder is a normal result.
    ladder = loadEncoderLadder(folder / specs[1].fileName, specs[1].computeUnits, encoder);
    if (!ladder.empty()) logger().info(ladderDescription(ladder));
  }

  // The decoder and the joint network take the configuration's units; a separate request for the
  // encoder does not reach them.
  const std::string decoderFile(version.decoderFileName());
  std::shared_ptr<MLModel> decoder =
      fetchModel(repo, decoderFile, root, config.computeUnits, variant, progressHandler);
  if (!decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

  const std::string jointFile(version.jointFileName());
  std::shared_ptr<MLModel> joint =
      fetchModel(repo, jointFile, root, config.computeUnits, variant, progressHandler);
  if (!joint) {
    // v2, tdtCtc110m and tdtJa get no hint, because the suffix speaks of v3 files.
    const std::string suffix =
        version.isV3Family()
            ? " (required for v3; delete the models directory to force a fresh download)"
            : "";
    throw AsrModelsError::loadingFailed("Failed to load joint model " + jointFile + suffix);
  }
  logger().info("Loaded " + jointFile);

  std::shared_ptr<MLModel> ctcHead;
  // Only the fused version looks for a CTC head here, and a null head does not stop the load.
  if (!split) ctcHead = loadCtcHead(folder, root, config.computeUnits, progressHandler);

  // Read from disk last, after the hub has handled the models. Any non-empty vocabulary is
  // accepted, while loadLocal demands each id below the blank.
  std::unordered_map<int, std::string> vocabulary =
      parseVocabulary(folder / std::string(version.vocabularyFileName()));
  // Every transcription with no pieces would be an empty text reported as success.
  if (vocabulary.empty()) {
    throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
  }

  logger().info("Successfully loaded all ASR models with optimized compute units");
  // Designated initialisers must follow the order in which AsrModels declares its members.
  // `configuration` records the general settings, so its compute units can differ from those the
  // encoder was loaded with.
  return AsrModels{.encoder = std::move(encoder),
                   .preprocessor = std::move(preprocessor),
                   .decoder = std::move(decoder),
                   .joint = std::move(joint),
                   .ctcHead = std::move(ctcHead),
                   .encoderLadder = std::move(ladder),
                   .configuration = config,
                   .vocabulary = std::move(vocabulary),
                   .version = version};
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler) {
  checkPlatformSupport(version);
  // Resolved here because download does not see the configuration. For tamsic25 with a .cpuOnly
  // configuration and no request this gives .cpuOnly, whereas download alone would start from the
  // default units and choose .cpuAndGPU. Both calls below resolve the value again and get the same
  // one.
  const MLComputeUnits units = resolvedEncoderComputeUnits(
      version, configuration.value_or(defaultConfiguration()).computeUnits, encoderComputeUnits);
  const fs::path folder =
      download(directory, false, version, encoderPrecision, units, progressHandler);
  // load receives the folder download returned and derives the repository folder from it in the
  // same way, so both work on the same files.
  return load(folder, configuration, version, encoderPrecision, units, progressHandler);
}

// Starts from the version's default folder and skips download with its marker check and vocabulary
// fetch, so a missing vocabulary file makes it throw. The precision is fixed to int8, which
// matters for v3 alone.
AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration,
                                   AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler) {
  return load(defaultCacheDirectory(version), configuration, version,
              ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const DownloadProgressHandler& progressHandler) {
  // As in load, only the parent of a given directory is used. The version is v3 whatever the
  // folder is called.
  const fs::path folder =
      directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3));
  return load(folder, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
              encoderComputeUnits, progressHandler);
}

// Reads the files directly from `directory`, not from a repository folder beside it, and does not
// go through the model hub, so nothing is fetched. The vocabulary is checked before any model is
// loaded, which makes a wrong folder fail quickly.
AsrModels AsrModels::loadLocal(const fs::path& directory, AsrModelVersion version,
                               const std::optional<MLModelConfiguration>& configuration,
                               ParakeetEncoderPrecision encoderPrecision,
                               std::optional<MLComputeUnits> encoderComputeUnits) {
  checkPlatformSupport(version);
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  const MLComputeUnits encoderUnits =
      resolvedEncoderComputeUnits(version, config.computeUnits, encoderComputeUnits);

  std::unordered_map<int, std::string> vocabulary =
      parseVocabulary(directory / std::string(version.vocabularyFileName()));
  bool covered = !vocabulary.empty();
  // Stops at the first gap. For v2 the ids 0 to 1,023 must all be present; further ids, the
  // blank's own included, are allowed. Without this a token the joint network can emit might have
  // no piece.
  for (int id = 0; covered && id < version.blankId(); ++id) covered = vocabulary.contains(id);
  if (!covered) {
    throw AsrModelsError::loadingFailed(
        "Local vocabulary must contain every token before the blank ID");
  }

  // A missing file gives modelNotFound with its path, while an error from the load itself passes
  // to the caller unchanged.
  const auto loadModel = [&](std::string_view file, MLComputeUnits units) {
    const fs::path path = directory / std::string(file);
    if (!platform::FileManager::fileExists(path)) {
      throw AsrModelsError::modelNotFound(std::string(file), platform::URL::fileURL(path));
    }
    // A new configuration for each model, since the units differ. From the caller's configuration
    // only the low-precision setting is copied, so anything else set there does not reach the
    // models.
    MLModelConfiguration modelConfiguration;
    modelConfiguration.computeUnits = units;
    modelConfiguration.allowLowPrecisionAccumulationOnGPU =
        config.allowLowPrecisionAccumulationOnGPU;
    return MLModel::load(path, modelConfiguration);
  };

  std::shared_ptr<MLModel> encoder;
  // A fused version has no encoder file, and its encoder stays null.
  if (const auto file = version.encoderFileName(encoderPrecision)) {
    encoder = loadModel(*file, encoderUnits);
  }
  std::shared_ptr<MLModel> ctcHead;
  // Unlike load, this looks for the CTC head with any version. The file is optional, but once
  // present it must load, or the whole call throws.
  if (platform::FileManager::fileExists(directory / std::string(ModelNames::ASR::ctcHeadFile))) {
    ctcHead = loadModel(ModelNames::ASR::ctcHeadFile, config.computeUnits);
  }
  std::shared_ptr<MLModel> preprocessor =
      loadModel(ModelNames::ASR::preprocessorFile,
                version.hasFusedEncoder() ? config.computeUnits : MLComputeUnits::cpuOnly);
  std::shared_ptr<MLModel> decoder = loadModel(version.decoderFileName(), config.computeUnits);
  std::shared_ptr<MLModel> joint = loadModel(version.jointFileName(), config.computeUnits);
  // The ladder is left empty here even when the encoder file has several functions.
  return AsrModels{.encoder = std::move(encoder),
                   .preprocessor = std::move(preprocessor),
                   .decoder = std::move(decoder),
                   .joint = std::move(joint),
                   .ctcHead = std::move(ctcHead),
                   .encoderLadder = {},
                   .configuration = config,
                   .vocabulary = std::move(vocabulary),
                   .version = version};
}

// Finds the encoder's functions by name and loads each as its own model. A name gives the length
// in milliseconds: "enc_5000ms" takes 5.0 seconds, or 501 mel frames. The ladder is an extra, so
// an old system, an unreadable file or a function that fails to load shortens or empties it and
// does not throw.
std::vector<EncoderLadderFunction> AsrModels::loadEncoderLadder(
    const fs::path& encoderURL, MLComputeUnits computeUnits,
    const std::shared_ptr<MLModel>& defaultEncoder) {
  if (platform::ProcessInfo::processInfo().operatingSystemVersion().majorVersion <
      kLadderMinimumMajorVersion) {
    return {};
  }
  std::vector<std::string> names;
  try {
    // The names are read from the model file without loading a function, so names that do not fit
    // cost no load.
    names = platform::MLModelAsset::make(encoderURL)->functionNames();
  } catch (...) {
    return {};
  }
  // Kept as a flag and a value: GCC 12 misreads an optional here as maybe uninitialised.
  const std::optional<int> defaultMelFrames =
      defaultEncoder ? melFrames(*defaultEncoder) : std::nullopt;
  const bool defaultLengthKnown = defaultMelFrames.has_value();
  // The 0 is just a filler for an unknown length; the flag keeps it from being compared as a real
  // one.
  const int defaultLength = defaultMelFrames.value_or(0);

  std::vector<EncoderLadderFunction> ladder;
  for (const std::string& name : names) {
    constexpr std::string_view prefix = "enc_";
    constexpr std::string_view suffix = "ms";
    // The size test keeps the subtraction in the substr call below from wrapping. The shortest
    // name it lets through, "enc_ms", leaves empty text for the number parser.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    // For "enc_10000ms" this takes 11 - 4 - 2 = 5 characters from position 4, which is "10000".
    const std::optional<std::int64_t> milliseconds = platform::NumberParsing::parseInteger(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (!milliseconds) continue;
    // 10,000 ms gives 10.0 seconds and 1,001 frames. The cast drops a part of a frame: 5,005 ms
    // gives 500 whole frames and so 501.
    const double seconds = static_cast<double>(*milliseconds) / 1000;
    // 100 mel frames a second and one more.
    const std::int64_t expectedFrames = static_cast<std::int64_t>(seconds * 100) + 1;
    // The function with the full encoder's length reuses the encoder already loaded, which saves
    // the time and memory of a second copy. With a "mel" length of 1,501 that is "enc_15000ms".
    if (defaultLengthKnown && defaultLength == expectedFrames) {
      ladder.push_back({seconds, defaultLength, defaultEncoder});
      continue;
    }

    MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // The file is the same for each function; this name selects which one the load returns.
    configuration.functionName = name;
    // The time serves only the log line at the end of the loop.
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<MLModel> function;
    try {
      function = MLModel::load(encoderURL, configuration);
    } catch (...) {
      // Only this length is lost; the loop goes on with the remaining names.
      logger().warning("Encoder function " + name +
                       " failed to load: " + localizedDescriptionOf(std::current_exception()));
      continue;
    }
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    // The length the model itself states wins over the one worked out from its name. The fallback
    // is clamped because the milliseconds are 64 bits wide and a huge number in a name would not
    // fit an int.
    const int frames = melFrames(*function).value_or(static_cast<int>(std::clamp<std::int64_t>(
        expectedFrames, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
    // The move leaves `function` null, so the frame count has to be read before it.
    ladder.push_back({seconds, frames, std::move(function)});
    logger().info("Loaded encoder function " + name + " in " +
                  platform::NumberFormatting::formatFixed(elapsed.count(), 0) + " ms");
  }
  // The names need not come in order of length, and the field promises ascending seconds.
  // Functions of equal length keep the order in which they were listed.
  std::stable_sort(ladder.begin(), ladder.end(),
                   [](const EncoderLadderFunction& a, const EncoderLadderFunction& b) {
                     return a.seconds < b.seconds;
                   });
  return ladder;
}

}  // namespace sonarelle
