// Loading of the Cohere model set: the encoder, one decoder variant with its probed cache, and
// the vocabulary.
#include "ASR/Cohere/CoherePipeline.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <string>

#include "ASR/Cohere/CohereAsrError.h"
#include "ASR/Shared/VocabularyJson.h"
#include "Foundation/Data.h"
#include "Foundation/FileManager.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/NumberParsing.h"

namespace sonarelle {
namespace {

using platform::MLComputeUnits;
using platform::MLFeatureType;

constexpr std::string_view kEncoderFileName = "cohere_encoder.mlmodelc";
constexpr std::string_view kVocabularyFileName = "vocab.json";

std::string shapeText(const std::vector<int>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// The multi-array constraint of a declared input, or null when the input is missing or is not
// a multi-array.
const platform::MLMultiArrayConstraint* arrayConstraint(const platform::MLModel& model,
                                                        const std::string& name) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto found = inputs.find(name);
  if (found == inputs.end() || found->second.type != MLFeatureType::multiArray) return nullptr;
  if (!found->second.multiArrayConstraint) return nullptr;
  return &*found->second.multiArrayConstraint;
}

platform::MLModelConfiguration configurationWith(MLComputeUnits units) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = units;
  return configuration;
}

}  // namespace

// The name is joined to the decoder directory by loadModels, so it must match the compiled model
// on disk exactly; v1 is the one without a version suffix.
std::string_view CoherePipeline::DecoderVariant::compiledFileName() const {
  switch (value_) {
    case v3: return "cohere_decoder_cache_external_v3.mlmodelc";
    case v2: return "cohere_decoder_cache_external_v2.mlmodelc";
    case v1: return "cohere_decoder_cache_external.mlmodelc";
  }
  // Reached only if value_ holds none of the listed enumerators.
  return {};
}

std::string_view CoherePipeline::DecoderVariant::name() const {
  switch (value_) {
    case v3: return "v3";
    case v2: return "v2";
    case v1: return "v1";
  }
  return {};
}

std::string CoherePipeline::describe(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "cpu-only";
    case MLComputeUnits::cpuAndGPU: return "cpu-gpu";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpu-ane";
  }
  return "unknown";
}

// Loads both models, checks the decoder's declared shapes, then reads the vocabulary. The result
// is filled in only after the probe has passed, so a failure at any stage leaves by exception and
// the caller never receives a partly filled set.
CoherePipeline::LoadedModels CoherePipeline::loadModels(
    const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
    const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
    std::optional<MLComputeUnits> computeUnits, std::optional<MLComputeUnits> encoderComputeUnits,
    std::optional<MLComputeUnits> decoderComputeUnits) {
  // A per-model setting wins over the common one, which wins over the default. With computeUnits
  // all and decoderComputeUnits cpuOnly, the encoder runs with all and the decoder with cpuOnly.
  const MLComputeUnits base = computeUnits.value_or(MLComputeUnits::cpuAndNeuralEngine);
  const MLComputeUnits encoderUnits = encoderComputeUnits.value_or(base);
  const MLComputeUnits decoderUnits = decoderComputeUnits.value_or(base);

  const std::filesystem::path encoderPath = encoderDir / kEncoderFileName;
  const std::filesystem::path decoderPath = decoderDir / decoderVariant.compiledFileName();
  // Tested before either load, so a missing decoder variant is reported without first spending
  // time on the encoder.
  if (!platform::FileManager::fileExists(decoderPath)) {
    throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                        " (variant: " + std::string(decoderVariant.name()) + ").");
  }

  const AppLogger& log = logger();
  log.info("Loading encoder from " + encoderPath.string() + " (" + describe(encoderUnits) + ")");
  std::shared_ptr<platform::MLModel> encoder =
      platform::MLModel::load(encoderPath, configurationWith(encoderUnits));
  log.info("Loading decoder from " + decoderPath.string() + " (" + describe(decoderUnits) + ")");
  std::shared_ptr<platform::MLModel> decoder =
      platform::MLModel::load(decoderPath, configurationWith(decoderUnits));

  const int cacheLength = probeCacheLength(*decoder, decoderVariant, decoderPath);
  // The pointer is used without a null test because probeCacheLength has just thrown if k_cache_0
  // was missing. Keep this line after the probe. The type of this one cache is recorded as the
  // type for the whole set.
  const platform::MLMultiArrayDataType cacheDataType = arrayConstraint(*decoder, "k_cache_0")->dataType;
  log.info("Decoder " + std::string(decoderVariant.name()) + ": " + std::to_string(cacheLength) +
           "-slot KV cache");

  LoadedModels models;
  models.encoder = std::move(encoder);
  models.decoder = std::move(decoder);
  models.vocabulary = loadVocabulary(vocabDir);
  models.decoderVariant = decoderVariant;
  models.cacheLength = cacheLength;
  models.cacheDataType = cacheDataType;
  models.encoderComputeUnits = encoderUnits;
  models.decoderComputeUnits = decoderUnits;
  return models;
}

// Finds the number of slots in the key/value cache from the decoder's own declaration. The caches
// are laid out as batch, heads, slots, head size, so the count is dimension 2 of k_cache_0.
int CoherePipeline::probeCacheLength(const platform::MLModel& decoder, DecoderVariant variant,
                                     const std::filesystem::path& path) {
  const platform::MLMultiArrayConstraint* cache = arrayConstraint(decoder, "k_cache_0");
  if (cache == nullptr || cache->shape.size() != 4) {
    throw CohereAsrError::decodingFailed("Decoder at " + path.string() +
                                         " is not cache-external (missing rank-4 k_cache_0).");
  }
  // A flexible model may declare a small default shape, so the largest permitted extent is taken
  // instead of the default.
  const int length = maxExtent(cache->shape, &cache->shapeConstraint, 2);
  if (length < 1) {
    throw CohereAsrError::decodingFailed("Decoder at " + path.string() +
                                         " declares an empty KV cache (k_cache_0 shape " +
                                         shapeText(cache->shape) + ").");
  }
  // Without a static mask, the mask length follows the step and there is no fixed length to
  // compare.
  if (!variant.usesStaticSelfMask()) return length;

  const platform::MLMultiArrayConstraint* mask = arrayConstraint(decoder, "attention_mask");
  // The last dimension of a static mask must equal the slot count, because decoding builds that
  // mask with exactly cacheLength positions. A mismatch is reported here, at load time, instead of
  // in the first prediction.
  const bool fits =
      mask != nullptr && !mask->shape.empty() &&
      maxExtent(mask->shape, &mask->shapeConstraint, static_cast<int>(mask->shape.size()) - 1) == length;
  if (!fits) {
    throw CohereAsrError::decodingFailed(
        "Decoder at " + path.string() + ": static attention_mask length does not match the " +
        std::to_string(length) + "-slot KV cache (variant " + std::string(variant.name()) + ").");
  }
  return length;
}

// Returns the largest size a dimension may take. An index outside the shape gives 0, which
// probeCacheLength rejects as an empty cache. A missing constraint, or one of another type, falls
// back to the declared size.
int CoherePipeline::maxExtent(const std::vector<int>& shape,
                              const platform::MLMultiArrayShapeConstraint* shapeConstraint,
                              int dimension) {
  if (dimension < 0 || static_cast<std::size_t>(dimension) >= shape.size()) return 0;
  const int declared = shape[static_cast<std::size_t>(dimension)];
  if (shapeConstraint == nullptr) return declared;
  const std::size_t d = static_cast<std::size_t>(dimension);
  switch (shapeConstraint->type) {
    case platform::MLMultiArrayShapeConstraintType::enumerated: {
      std::optional<int> largest;
      for (const std::vector<int>& enumerated : shapeConstraint->enumeratedShapes) {
        // Starts from the first usable shape and keeps the maximum: for [1, 8, 64, 128] and [1, 8,
        // 108, 128], dimension 2 gives 108. Shapes too short to have the dimension are passed
        // over, and if none has it the declared size is used.
        if (d < enumerated.size()) largest = std::max(largest.value_or(enumerated[d]), enumerated[d]);
      }
      return largest.value_or(declared);
    }
    case platform::MLMultiArrayShapeConstraintType::range: {
      if (d >= shapeConstraint->sizeRangeForDimension.size()) return declared;
      // The range is a start and a count, so its last value is start + count − 1: a location of 1
      // with a length of 108 reaches 108.
      const platform::MLSizeRange& range = shapeConstraint->sizeRangeForDimension[d];
      // An unbounded range reaches INT_MAX; say so rather than overflow.
      const long upper = range.location + range.length - 1;
      return static_cast<int>(std::clamp<long>(upper, INT_MIN, INT_MAX));
    }
    default:
      return declared;
  }
}

// Reads a JSON object whose keys are token ids in text form and whose values are the pieces. The
// read is given a size limit. Malformed JSON raises a DecodingError, while valid JSON of the wrong
// form raises modelNotFound.
CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const std::filesystem::path& vocabDir) {
  const platform::Data contents =
      platform::Data::contentsOfRegularFile(vocabDir / kVocabularyFileName, VocabularyJson::kMaxVocabularyBytes);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(contents.view());
  } catch (const nlohmann::json::exception& error) {  // a number beyond double's range as well
    throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted, error.what());
  }
  // All values are checked up front, so the string conversion in the loop below cannot meet
  // another type. An empty object passes and gives an empty vocabulary.
  const bool objectOfStrings =
      document.is_object() &&
      std::all_of(document.begin(), document.end(), [](const nlohmann::json& v) { return v.is_string(); });
  if (!objectOfStrings) throw CohereAsrError::modelNotFound("Invalid vocab.json format");

  Vocabulary vocabulary;
  vocabulary.reserve(document.size());
  for (const auto& [key, value] : document.items()) {
    const std::optional<std::int64_t> id = platform::NumberParsing::parseInteger(key);
    // A key that is not an integer is skipped, not treated as an error, so the logged count can be
    // smaller than the number of entries in the file.
    if (!id) continue;
    // If two keys parse to the same id, the one visited later replaces the earlier.
    vocabulary[*id] = value.get<std::string>();
  }
  logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

}  // namespace sonarelle
