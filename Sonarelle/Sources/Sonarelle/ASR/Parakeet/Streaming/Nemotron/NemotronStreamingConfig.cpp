/*
 * Builds a streaming configuration from a JSON metadata file, field by field. Scalars pass through
 * readCount and shapes through readShape; both rely on readInteger to tell a value of another
 * kind, which selects the fallback, from an integer that does not fit, which throws. Checks that
 * involve more than one key's own minimum follow the read they concern, so the first bad value met
 * in reading order names the error.
 */
#include "ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ASR/Parakeet/AsrTypes.h"
#include "Shared/JsonDocumentFile.h"

namespace sonarelle {

namespace {

using json = nlohmann::json;

// Metadata files are a few hundred bytes.
constexpr std::size_t kMaxMetadataBytes = 1024 * 1024;
// The most elements a cache shape may describe.
constexpr std::int64_t kMaxShapeElements = std::int64_t{1} << 28;

ASRError invalidValue(const std::string& key) {
  return ASRError::processingFailed("Invalid metadata.json value for " + key);
}

// An integer of the document: a number written without fraction or exponent. Integers beyond
// 64 bits come as unsigned; those beyond 32 bits are reported as such.
enum class IntegerRead { absentOrOtherKind, outOfRange, value };

IntegerRead readInteger(const json& value, std::int64_t& out) {
  // The unsigned test has to come first: is_number_integer also holds for unsigned numbers, and
  // reading one above the signed 64-bit range as signed could turn it negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return IntegerRead::outOfRange;
    }
    out = static_cast<std::int64_t>(number);
    return IntegerRead::value;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    if (out < std::numeric_limits<std::int32_t>::min() ||
        out > std::numeric_limits<std::int32_t>::max()) {
      return IntegerRead::outOfRange;
    }
    return IntegerRead::value;
  }
  return IntegerRead::absentOrOtherKind;
}

int readCount(const json& document, const std::string& key, int fallback, int minimum) {
  const auto found = document.find(key);
  if (found == document.end()) return fallback;
  std::int64_t number = 0;
  switch (readInteger(*found, number)) {
    case IntegerRead::absentOrOtherKind: return fallback;
    case IntegerRead::outOfRange: throw invalidValue(key);
    case IntegerRead::value: break;
  }
  if (number < minimum) throw invalidValue(key);
  // readInteger has bounded the number to 32 bits, so the cast keeps its value.
  return static_cast<int>(number);
}

std::vector<int> readShape(const json& document, const std::string& key,
                           const std::vector<int>& fallback) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_array()) return fallback;
  std::vector<std::int64_t> dimensions;
  for (const json& element : *found) {
    std::int64_t number = 0;
    switch (readInteger(element, number)) {
      // The first element that is not a plain 32-bit integer decides: [1, "x", 3000000000] takes
      // the fallback, while [3000000000, "x"] throws. Dimensions are checked only after the whole
      // array has been read, so [0, "x"] falls back too.
      case IntegerRead::absentOrOtherKind: return fallback;
      case IntegerRead::outOfRange: throw invalidValue(key);
      case IntegerRead::value: dimensions.push_back(number);
    }
  }
  // An empty array is an error rather than a reason to fall back; without this check it would pass
  // the loop below as a shape with no dimensions.
  if (dimensions.empty()) throw invalidValue(key);
  std::int64_t elements = 1;
  std::vector<int> shape;
  for (const std::int64_t dimension : dimensions) {
    if (dimension < 1) throw invalidValue(key);
    elements *= dimension;  // both factors below 2^31, and the running product below 2^28
    // Checking after each factor keeps the next product within 64 bits. The default channel shape
    // 1 × 24 × 70 × 1024 comes to 1,720,320 elements, well under the limit of 268,435,456.
    if (elements >= kMaxShapeElements) throw invalidValue(key);
    shape.push_back(static_cast<int>(dimension));
  }
  return shape;
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::fromMetadataFile(const std::filesystem::path& url) {
  const json document = readJsonDocumentFile(url, kMaxMetadataBytes);
  if (!document.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");

  const NemotronStreamingConfig defaults;
  NemotronStreamingConfig config;
  config.sampleRate = readCount(document, "sample_rate", defaults.sampleRate, 1);
  config.melFeatures = readCount(document, "mel_features", defaults.melFeatures, 1);
  // The fallback is a literal here, as for chunk_ms and total_mel_frames, because the
  // default-constructed record describes another chunk length: 224 frames, 2240 ms and 233 total
  // frames.
  config.chunkMelFrames = readCount(document, "chunk_mel_frames", 112, 1);
  // Dividing the limit avoids overflowing in the check itself. The largest count accepted is
  // 13,421,772, whose 2,147,483,520 samples still fit the int that chunkSamples() returns.
  if (config.chunkMelFrames > std::numeric_limits<std::int32_t>::max() / melHopSamples) {
    throw invalidValue("chunk_mel_frames");
  }
  config.chunkMs = readCount(document, "chunk_ms", 1120, 1);
  config.preEncodeCache = readCount(document, "pre_encode_cache", defaults.preEncodeCache, 1);
  config.totalMelFrames = readCount(document, "total_mel_frames", 121, 1);
  // Equality passes. With every key absent the values are 121 total frames and 9 cached ones,
  // which leaves 112 for the chunk.
  if (config.totalMelFrames < config.preEncodeCache) throw invalidValue("total_mel_frames");
  config.vocabSize = readCount(document, "vocab_size", defaults.vocabSize, 1);
  config.blankIdx = readCount(document, "blank_idx", defaults.blankIdx, 0);
  config.encoderDim = readCount(document, "encoder_dim", defaults.encoderDim, 1);
  config.decoderHidden = readCount(document, "decoder_hidden", defaults.decoderHidden, 1);
  config.decoderLayers = readCount(document, "decoder_layers", defaults.decoderLayers, 1);
  config.cacheChannelShape = readShape(document, "cache_channel_shape", defaults.cacheChannelShape);
  config.cacheTimeShape = readShape(document, "cache_time_shape", defaults.cacheTimeShape);
  return config;
}

}  // namespace sonarelle
