/*
 * Downloads, checks and loads the recogniser's model set. downloadAndLoad fetches the files
 * through ModelHub and hands their directories to load. load reads the pack configuration first,
 * because the embedding shape and the stage and head package names come from it, then fills in the
 * embedding table, the tokenizer path, the backbone and the encoder. The backbone is either a set
 * of Core ML stages with a head or the path of a Core AI bundle. Each Core ML model, including a
 * stage deferred to its first use, goes through loadModel.
 */
#include "ASR/LFM3Audio/LFM3AudioModels.h"

#include <utility>

#include "ASR/LFM3Audio/LFM3AudioConfig.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/LFM3Audio/LFM3AudioTables.h"
#include "Foundation/FileManager.h"
#include "ModelNames/Lfm3AudioModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/CoreAI/AIModelCache.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace Names = ModelNames::LFM3Audio;
using platform::MLComputeUnits;

namespace {

// Below this much free disk a first load may lose its compiled GPU kernels mid-way.
constexpr std::int64_t kLowDiskBytes = 30'000'000'000;
constexpr std::string_view kCoreMLFolder = "lfm3-audio-2b";
constexpr std::string_view kCoreAIFolder = "lfm3-audio-2b-coreai";

const AppLogger& logger() {
  static const AppLogger instance("LFM3AudioModels");
  return instance;
}

void requireCoreAI(LFM3AudioBackend backend) {
  if (backend == LFM3AudioBackend::coreAI && !LFM3AudioBackend::coreAIAvailable()) {
    throw LFM3AudioError::unsupportedPlatform(LFM3AudioError::kCoreAIUnsupportedMessage);
  }
}

std::filesystem::path modelsRoot() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

// `all` counts because Core ML may then choose the GPU by itself.
bool usesGPU(MLComputeUnits units) { return units == MLComputeUnits::cpuAndGPU || units == MLComputeUnits::all; }

std::string functionNamed(int tokens) {
  std::string name = "n";
  name += std::to_string(tokens);
  return name;
}

// Keys are "stage:function", so plans that name the same function for a stage share one model. The
// first plan to reach a key decides whether that model is loaded now or deferred.
std::map<std::string, LFM3AudioStageModel> loadStages(const LFM3AudioPackConfig& config,
                                                      const std::filesystem::path& directory,
                                                      MLComputeUnits units) {
  const std::vector<LFM3AudioPackConfig::CallPlan> plans = config.callPlans();
  // A call that skips a stage would leave that stage's layers out of the model, unnoticed.
  for (const LFM3AudioPackConfig::CallPlan& plan : plans) {
    // Runs over all the plans before the first load, so a bad configuration fails early. Stages
    // count from 0: with 3 stages and 2 calls, the message names stage 2, the first one left out.
    if (plan.calls.size() < config.stages.size()) {
      std::string what = "backbone function ";
      what += plan.calls.empty() ? std::string("with no calls") : plan.calls.back();
      what += " does not call stage ";
      what += std::to_string(plan.calls.size());
      throw LFM3AudioError::invalidModel(what);
    }
  }
  std::map<std::string, LFM3AudioStageModel> stages;
  for (const LFM3AudioPackConfig::CallPlan& plan : plans) {
    const bool deferred = LFM3AudioConfig::deferredPrefillRows().contains(plan.q);
    for (std::size_t j = 0; j < plan.calls.size(); ++j) {
      const std::string& function = plan.calls[j];
      std::string key = std::to_string(j);
      key += ":";
      key += function;
      if (stages.contains(key)) continue;
      // The opposite case, a plan with more calls than there are stages, would index past the end
      // of `config.stages` below.
      if (j >= config.stages.size()) {
        std::string what = "stage ";
        what += std::to_string(j);
        throw LFM3AudioError::invalidModel(what);
      }
      // The pack configuration's loader has refused names that could leave "coreml/".
      const std::string model = LFM3AudioPackConfig::modelName(config.stages[j].package);
      if (deferred) {
        // Captures by value because the closure runs after this function has returned. A missing
        // model file is noticed only then, not during load.
        stages.emplace(key, LFM3AudioStageModel::deferred([model, function, directory, units] {
          std::string message = "Loading backbone ";
          message += model;
          message += " ";
          message += function;
          message += " on first use";
          logger().info(message);
          return LFM3AudioModels::loadModel(model, directory, function, units);
        }));
      } else {
        stages.emplace(key, LFM3AudioStageModel::loaded(LFM3AudioModels::loadModel(model, directory, function, units)));
      }
    }
  }
  return stages;
}

}  // namespace

LFM3AudioModels LFM3AudioModels::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                 const LFM3AudioComputeUnits& computeUnits,
                                                 const DownloadProgressHandler& progressHandler) {
  (void)includeSpeech;
  // Checked before the downloads, so an unsupported system fails without fetching anything.
  requireCoreAI(backend);
  const std::string_view variant = backend == LFM3AudioBackend::coreAI ? "coreai-recognition" : "recognition";
  const std::filesystem::path root = modelsRoot();
  const std::filesystem::path coreMLDirectory = root / std::string(kCoreMLFolder);
  const std::filesystem::path coreAIDirectory = root / std::string(kCoreAIFolder);
  const std::set<std::string> required = Names::requiredModels(variant);
  const DownloadConfig& config = DownloadConfig::default_();

  if (backend == LFM3AudioBackend::coreAI) {
    // The load step is empty, so this call only fetches the bundle. It comes first because load,
    // run by the next call, throws when the bundle is absent. The Core ML repository is needed for
    // both backends, as it holds the embedding, tokenizer and encoder.
    ModelHub::loadWithRecovery(Repo::lfm3AudioCoreAI, root, Names::coreAIBundleFiles(Names::coreAILanguageModel),
                               std::string_view("recognition"), config, progressHandler, [] {});
  }
  return ModelHub::loadWithRecovery(Repo::lfm3Audio, root, required, variant, config, progressHandler, [&] {
    try {
      return load(coreMLDirectory, backend, coreAIDirectory, false, computeUnits);
    } catch (const platform::Error& error) {
      const std::optional<std::int64_t> free = LFM3AudioConfig::freeDiskBytes();
      // With 12 GB free, the failure is reported as low disk space and carries the first error's
      // text. With 30 GB or more, or when the free space is unknown, the error goes on unchanged.
      if (free && *free < kLowDiskBytes) throw LFM3AudioError::lowDiskSpace(*free, error.errorDescription());
      throw;
    }
  });
}

LFM3AudioModels LFM3AudioModels::load(const std::filesystem::path& directory, LFM3AudioBackend backend,
                                      const std::optional<std::filesystem::path>& coreAIDirectory,
                                      bool includeSpeech, const LFM3AudioComputeUnits& computeUnits) {
  (void)includeSpeech;
  requireCoreAI(backend);
  // Comes before any model is loaded, so the warning is already logged if a load then aborts the
  // process.
  warnIfLowDisk(computeUnits);

  LFM3AudioModels models;
  models.backend = backend;
  models.config = LFM3AudioPackConfig::load(directory / std::string(Names::packConfigFile));
  const std::vector<int>& shape = models.config.embedding.shape;
  if (shape.size() != 2) throw LFM3AudioError::invalidModel("embedding shape");
  // Two bytes per value. The cast makes the whole product 64-bit: 65,536 × 16,384 × 2 is
  // 2,147,483,648, one more than a 32-bit int holds.
  const std::int64_t bytes = static_cast<std::int64_t>(shape[0]) * shape[1] * 2;
  models.embedding = {shape[0], shape[1],
                      LFM3AudioTables::mapped(directory / std::string(Names::embeddingFile), bytes)};
  models.tokenizerURL = directory / std::string(Names::tokenizerFile);
  // Only the file's presence is checked; the tokenizer is not read here.
  if (!platform::FileManager::fileExists(models.tokenizerURL)) {
    throw LFM3AudioError::modelNotFound(std::string(Names::tokenizerFile));
  }

  if (backend == LFM3AudioBackend::coreAI) {
    // Without an explicit directory, the bundle is looked for in a folder beside `directory`,
    // which matches the layout downloadAndLoad uses.
    const std::filesystem::path bundleDirectory =
        coreAIDirectory ? *coreAIDirectory : directory.parent_path() / std::string(kCoreAIFolder);
    const std::string bundleFile = Names::coreAIBundleFile(Names::coreAILanguageModel);
    const std::filesystem::path bundle = bundleDirectory / bundleFile;
    if (!platform::FileManager::fileExists(bundle)) throw LFM3AudioError::modelNotFound(bundleFile);
    // Stores the path only; the bundle is not opened here.
    models.languageModel.value = LanguageModel::CoreAI{bundle};
  } else {
    auto stages = loadStages(models.config, directory, computeUnits.languageModel);
    auto head = loadModel(LFM3AudioPackConfig::modelName(models.config.head.package), directory, std::nullopt,
                          computeUnits.languageModel);
    models.languageModel.value = LanguageModel::CoreML{std::move(stages), std::move(head)};
  }

  const std::string encoder(Names::encoder);
  // The key is the token count, which also names the function, "n12" here. A live chunk yields 12
  // rows, so this size gets the live units. An equal size in the loop below would replace it.
  models.encoder[12] = loadModel(encoder, directory, functionNamed(12), computeUnits.liveEncoder);
  for (int tokens : LFM3AudioConfig::offlineEncoderTokens) {
    models.encoder[tokens] = loadModel(encoder, directory, functionNamed(tokens), computeUnits.offlineEncoder);
  }

  std::string message = "Loaded LFM3-Audio-2B (";
  message += backend.rawValue();
  message += ", recognition only)";
  logger().info(message);
  return models;
}

// Bundles that are no longer on disk are skipped, so clear the cache before deleting their files.
// Where Core AI is unavailable, this does nothing.
void LFM3AudioModels::clearCoreAICache(const std::optional<std::filesystem::path>& coreAIDirectory) {
  if (!LFM3AudioBackend::coreAIAvailable()) return;
  const std::filesystem::path directory = coreAIDirectory ? *coreAIDirectory : modelsRoot() / std::string(kCoreAIFolder);
  for (std::string_view name : {Names::coreAILanguageModel, Names::coreAIDepthDecoder}) {
    const std::filesystem::path bundle = directory / Names::coreAIBundleFile(name);
    if (!platform::FileManager::fileExists(bundle)) continue;
    platform::AIModelCache::defaultCache()->deleteEntries(bundle);
  }
}

// A compiled model wins over a package of the same stem, so a newer package beside it is ignored
// until the compiled one is removed. Without `function`, the configuration names none and Core ML
// uses the model's default.
std::shared_ptr<platform::MLModel> LFM3AudioModels::loadModel(const std::string& name,
                                                               const std::filesystem::path& directory,
                                                               const std::optional<std::string>& function,
                                                               MLComputeUnits units) {
  const std::string compiledFile = Names::compiledModelFile(name);
  const std::filesystem::path compiled = directory / compiledFile;
  std::filesystem::path package = compiled;
  package.replace_extension("mlpackage");
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = units;
  if (function) configuration.functionName = *function;
  if (platform::FileManager::fileExists(compiled)) return platform::MLModel::load(compiled, configuration);
  if (platform::FileManager::fileExists(package)) return ModelPackageLoader::compileAndLoad(package, configuration);
  throw LFM3AudioError::modelNotFound(compiledFile);
}

void LFM3AudioModels::warnIfLowDisk(const LFM3AudioComputeUnits& computeUnits) {
  if (!usesGPU(computeUnits.languageModel) && !usesGPU(computeUnits.offlineEncoder) &&
      !usesGPU(computeUnits.depthDecoder)) {
    return;
  }
  const std::optional<std::int64_t> free = LFM3AudioConfig::freeDiskBytes();
  // An unknown amount of free space gives no warning.
  if (!free || *free >= kLowDiskBytes) return;
  std::string message = "Only ";
  // Integer division rounds down, so 29.9 GB is shown as 29 and the message can't claim 30 GB
  // while warning of less.
  message += std::to_string(*free / 1'000'000'000);
  message +=
      " GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels into the Core ML cache, and "
      "below 30 GB free the system can purge them mid-load (load errors, or an MPSGraphTensorData abort on the "
      "first prediction). Free up disk space if that happens.";
  logger().warning(message);
}

}  // namespace sonarelle
