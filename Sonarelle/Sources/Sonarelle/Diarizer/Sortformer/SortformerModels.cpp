/*
 * Turns a configuration into a loaded model and then runs that model one step at a time. Both
 * loaders settle the compute units, time their work and end in the constructor, which ties the
 * model to input arrays sized from the configuration. A step fills those arrays, predicts and
 * reads the outputs back through the helpers at the top. Those helpers report an absent or
 * differently typed output as nothing, so the step can try another name, and throw when a layout
 * cannot be read.
 */
#include "Diarizer/Sortformer/SortformerModels.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Foundation/Environment.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/NumberParsing.h"
#include "Foundation/ProcessInfo.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ModelHub.h"
#include "Shared/MLModelConfigurationUtils.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/ModelPackageLoader.h"

namespace sonarelle {

namespace {

using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;
using platform::MLComputeUnits;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// The logger is created on first use, which the language makes thread-safe, and is not destroyed,
// so code running during static destruction can still log.
const AppLogger& modelsLogger() {
  static const AppLogger* const logger = new AppLogger("SortformerModels");
  return *logger;
}

// The steady clock does not follow changes to the system time, so a duration cannot come out
// negative.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string caseName(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return "fastV2";
    case Variant::fastV2_1: return "fastV2_1";
    case Variant::balancedV2: return "balancedV2";
    case Variant::balancedV2_1: return "balancedV2_1";
    case Variant::highContextV2: return "highContextV2";
    case Variant::highContextV2_1: return "highContextV2_1";
    case Variant::efficientV2_1: return "efficientV2_1";
  }
  // The switch has no default, so a compiler can point out an enumerator added without a name;
  // only a value outside the listed cases gets here.
  return "unknown";
}

// An absent output, one that is not an array and one of another element type all give null, so
// callers treat a type mismatch like a missing output and move on to the next name or type.
std::shared_ptr<MLMultiArray> outputArray(const platform::MLFeatureProvider& output,
                                          const std::string& name, MLMultiArrayDataType type) {
  const std::optional<platform::MLFeatureValue> value = output.featureValue(name);
  if (!value) return nullptr;
  std::shared_ptr<MLMultiArray> array = value->multiArrayValue();
  if (!array || array->dataType() != type) return nullptr;
  return array;
}

// The reader of output `name`; throws when its layout cannot be read, a zero-sized one aside.
ModelOutputReader checkedReader(const MLMultiArray& array, const std::string& name) {
  ModelOutputReader reader(array, 1, ModelOutputReader::anyRank);
  // A zero-sized array is let through although it is unreadable, so both callers test readable()
  // before they take values.
  if (!reader.readable() && reader.fault() != ModelOutputReader::Fault::emptyDimension) {
    throw SortformerError::inferenceFailed(reader.refusal(name));
  }
  return reader;
}

// All scalars of output `name`, in row-major order and widened to Float32; nothing when it is
// absent or not an array of `type`.
std::optional<std::vector<float>> readScalars(const platform::MLFeatureProvider& output,
                                              const std::string& name, MLMultiArrayDataType type) {
  const std::shared_ptr<MLMultiArray> array = outputArray(output, name, type);
  if (!array) return std::nullopt;
  const ModelOutputReader reader = checkedReader(*array, name);
  // A zero-sized output counts as present but empty, which keeps runMainModel from trying the
  // other name or reporting the output missing.
  if (!reader.readable()) return std::vector<float>();
  std::vector<float> scratch;
  const float* values = reader.all(scratch);
  // The values are copied out before scratch and the array handle go out of scope, so the result
  // depends on neither.
  return std::vector<float>(values, values + array->count());
}

// Gives nothing when the output is absent, of another type or zero-sized. Unlike in readScalars,
// an empty array is the same as a missing one here, since there is no first element to return.
std::optional<int> readFirstInt32(const platform::MLFeatureProvider& output,
                                  const std::string& name) {
  const std::shared_ptr<MLMultiArray> array =
      outputArray(output, name, MLMultiArrayDataType::int32);
  if (!array) return std::nullopt;
  const ModelOutputReader reader = checkedReader(*array, name);
  if (!reader.readable()) return std::nullopt;
  // One zero index per dimension addresses the first element whatever the rank, so shapes [1] and
  // [1, 1] both work.
  const std::vector<int> first(array->shape().size(), 0);
  return static_cast<int>(reader.value(first));
}

}  // namespace

// inputs_ is built from *memoryOptimizer_, so memoryOptimizer_ must stay declared before it in the
// class: members are initialised in declaration order, not in the order written here.
SortformerModels::SortformerModels(const SortformerConfig& config,
                                   std::shared_ptr<platform::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      inputs_(*memoryOptimizer_, config.chunkMelFrames(), SortformerConfig::melFeatures, config.spkcacheLen,
              config.fifoLen, SortformerConfig::preEncoderDims) {}

// Only the compute units are set on the model configuration; its other settings keep their
// defaults, and defaultConfiguration() is not consulted.
SortformerModels SortformerModels::load(const SortformerConfig& config,
                                        const std::filesystem::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
  const AppLogger& logger = modelsLogger();
  logger.info("Loading Sortformer models from local paths (combined pipeline mode)");
  const Clock::time_point start = Clock::now();
  logger.info("Compiling main model...");
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits.value_or(recommendedComputeUnits(config));
  std::shared_ptr<platform::MLModel> model = ModelPackageLoader::load(mainModelPath, configuration);
  logger.info("Loaded main Sortformer model (computeUnits=" +
              std::to_string(static_cast<int>(configuration.computeUnits)) + ")");
  const double elapsed = secondsSince(start);
  logger.info("Models loaded in " + platform::NumberFormatting::formatFixed(elapsed, 2) + "s");
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(
    const SortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    std::optional<MLComputeUnits> computeUnits, const DownloadProgressHandler& progressHandler) {
  const AppLogger& logger = modelsLogger();
  logger.info("Loading Sortformer models from HuggingFace...");
  const Clock::time_point start = Clock::now();
  const std::filesystem::path directory =
      cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  // This must precede the next step, which dereferences the variant to derive the bundle's file
  // name.
  if (!config.modelVariant()) {
    throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  }
  // The same name selects the bundle to load and is the key under which the loaded model is looked
  // up afterwards.
  const std::string fileName = config.modelVariant()->fileName(config.precision);
  logger.info("Downloading Sortformer models from HuggingFace from bundle: " + fileName + "...");
  const MLComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));
  const ModelHub::LoadedModels models =
      ModelHub::loadModels(Repo::sortformer, {fileName}, directory, units, fileName,
                           DownloadConfig::default_(), progressHandler);
  const auto found = models.find(fileName);
  // A missing entry and a null model are treated alike, so the constructor below receives a model
  // pointer that is not null.
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  const double elapsed = secondsSince(start);
  logger.info("Sortformer models loaded from HuggingFace in " +
              platform::NumberFormatting::formatFixed(elapsed, 2) + "s");
  return SortformerModels(config, found->second, elapsed);
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
  const std::optional<Variant>& variant = config.modelVariant();
  // highContext can be true only when a variant is set, which is what makes *variant in the
  // warning below valid.
  const bool highContext =
      variant && (*variant == Variant::highContextV2 || *variant == Variant::highContextV2_1);
  if (!highContext || config.precision != ModelPrecision::fp16) return MLComputeUnits::all;
  // The divisor is 2^30 bytes. A host reporting 8589934592 bytes gives exactly 8.0 and keeps all
  // units, while 6442450944 bytes gives 6.0 and falls back to the CPU.
  const double gibibytes =
      static_cast<double>(platform::ProcessInfo::processInfo().physicalMemory()) / 1073741824.0;
  if (gibibytes >= 8.0) return MLComputeUnits::all;
  modelsLogger().warning(
      "Loading large fp16 " + caseName(*variant) + " head on a " +
      platform::NumberFormatting::formatFixed(gibibytes, 1) +
      "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
      "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
      "computeUnits explicitly to override.");
  return MLComputeUnits::cpuOnly;
}

platform::MLModelConfiguration SortformerModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(
      platform::environmentValue("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all);
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
  const auto& metadata = mainModel_->modelDescription().metadata.creatorDefined;
  if (!metadata) return std::nullopt;
  int values[5] = {};
  // The keys stand in the order of EmbeddedConfig's members, because the return below fills the
  // struct by position. All five are ints, so swapping two keys would still compile and silently
  // exchange their values.
  const char* const keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len",
                               "spkcache_len"};
  for (int i = 0; i < 5; ++i) {
    const auto entry = metadata->find(keys[i]);
    if (entry == metadata->end()) return std::nullopt;
    const std::optional<std::int64_t> value = platform::NumberParsing::parseInteger(entry->second);
    // The range is tested on the 64-bit value, before the cast could change it: 2147483648 is one
    // past INT32_MAX and yields nothing.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    values[i] = static_cast<int>(*value);
  }
  return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

// The result is filled only after all three outputs have been found, so a throw hands back no
// partial step. For each output the name ending in _out is tried first.
SortformerModels::MainModelOutput SortformerModels::runMainModel(
    std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
    int spkcacheLength, std::span<const float> fifo, int fifoLength, const SortformerConfig&) {
  // The fill overwrites the shared arrays, so the prediction must run before anything fills them
  // again.
  const platform::MLDictionaryFeatureProvider input =
      inputs_.fill(chunk, chunkLength, spkcache, spkcacheLength, fifo, fifoLength);
  const std::shared_ptr<platform::MLFeatureProvider> output = mainModel_->prediction(input);

  constexpr MLMultiArrayDataType float32 = MLMultiArrayDataType::float32;
  MainModelOutput result;
  std::optional<std::vector<float>> predictions =
      readScalars(*output, "speaker_preds_out", float32);
  if (!predictions) predictions = readScalars(*output, "speaker_preds", float32);
  if (!predictions) {
    throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
  }
  std::optional<int> length = readFirstInt32(*output, "chunk_pre_encoder_lengths_out");
  if (!length) length = readFirstInt32(*output, "chunk_pre_encoder_lengths");
  if (!length) {
    throw SortformerError::inferenceFailed(
        "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  }
  // Zero is accepted; only a negative length, which cannot count frames, is refused.
  if (*length < 0) {
    throw SortformerError::inferenceFailed("Negative chunk_pre_encoder_lengths: " +
                                           std::to_string(*length));
  }
  std::optional<std::vector<float>> embeddings =
      readScalars(*output, "chunk_pre_encoder_embs_out", float32);
  if (!embeddings) embeddings = readScalars(*output, "chunk_pre_encoder_embs", float32);
  // Half precision is tried last and under the _out name alone. The version test comes first, so
  // older systems skip the read. readScalars widens the values, so callers get Float32 either way.
  if (!embeddings && platform::ProcessInfo::processInfo().isOperatingSystemAtLeast({15, 0, 0})) {
    embeddings = readScalars(*output, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float16);
  }
  if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
  result.predictions = std::move(*predictions);
  result.chunkEmbeddings = std::move(*embeddings);
  result.chunkLength = *length;
  return result;
}

}  // namespace sonarelle
