/*
 * Reads a multilingual model's metadata JSON into a config, tests that its sizes can be used and
 * picks the prompt id for a language. Reading is lenient: a field that is missing or of the wrong
 * type takes its default, while a document that is not an object is refused. Ranges are left to
 * checkUsable, so it belongs after fromMetadataFile and before arrays are sized from the config.
 * promptId needs only the dictionary and the default id.
 */
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/UnicodeText.h"
#include "Shared/JsonDocumentFile.h"

namespace sonarelle {

namespace {

using json = nlohmann::json;

// Metadata files are a few kilobytes; a prompt dictionary of a few hundred entries at most.
constexpr std::size_t kMaxMetadataBytes = 4 * 1024 * 1024;
// The most elements of an array the recogniser makes from the file's sizes.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 28;
// The most elements of each LSTM state array (layers × width). Published models hold 2 × 640;
// a thousand times that is still no decoder, and two such arrays cost 4 MiB each.
constexpr std::int64_t kMaxDecoderStateElements = std::int64_t{1} << 20;
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// An integer of the document within 64 bits, however it is written: 56, 56.0 and 5.6e1 are all
// 56; a fraction is none.
std::optional<std::int64_t> integerValue(const json& value) {
  // Unsigned is asked first because is_number_integer is also true for unsigned numbers, and a
  // value above 2^63 − 1 read as signed would wrap to a negative one.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 is the first double past the range; every double below it in magnitude converts.
    constexpr double kLimit = 9223372036854775808.0;
    // The bounds differ because −2^63 fits the type and 2^63 does not.
    if (number != std::trunc(number) || number < -kLimit || number >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// A key whose value is not integral, such as 56.5 or "56" in quotes, counts as absent and gives
// the fallback.
std::int64_t readInteger(const json& document, const char* key, std::int64_t fallback) {
  const auto found = document.find(key);
  if (found == document.end()) return fallback;
  return integerValue(*found).value_or(fallback);
}

// All or nothing: one element that is not an integer discards the whole array, so a caller never
// gets a shape with a dimension dropped. An empty array is returned as an empty vector, not as
// nothing.
std::optional<std::vector<std::int64_t>> integerArray(const json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end() || !found->is_array()) return std::nullopt;
  std::vector<std::int64_t> values;
  for (const json& element : *found) {
    const auto number = integerValue(element);
    if (!number) return std::nullopt;
    values.push_back(*number);
  }
  return values;
}

ASRError invalidValue(const std::string& key) {
  return ASRError::processingFailed("Invalid multilingual metadata.json value for " + key);
}

bool withinInt32(std::int64_t value) { return value >= kInt32Min && value <= kInt32Max; }

void checkAtLeastOne(std::int64_t value, const char* key) {
  if (value < 1 || value > kInt32Max) throw invalidValue(key);
}

// Keeps the element count below 2^28, testing after each factor so that the product cannot
// overflow before it is refused. [24, 1, 56, 1024] passes with 1,376,256 elements; [16384, 16384]
// reaches exactly 2^28 and throws.
void checkShape(const std::vector<std::int64_t>& shape, const char* key) {
  if (shape.empty()) throw invalidValue(key);
  std::int64_t elements = 1;
  for (const std::int64_t dimension : shape) {
    if (dimension < 1 || dimension >= kMaxElements) throw invalidValue(key);
    elements *= dimension;  // both factors below 2^28
    if (elements >= kMaxElements) throw invalidValue(key);
  }
}

}  // namespace

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromMetadataFile(
    const std::filesystem::path& url) {
  const json document = readJsonDocumentFile(url, kMaxMetadataBytes);
  if (!document.is_object()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");

  const NemotronMultilingualStreamingConfig defaults;
  NemotronMultilingualStreamingConfig config;
  // Read before the two fields whose defaults derive from it: with 56 frames and neither key
  // present, chunkMs becomes 560 and totalMelFrames 65.
  config.chunkMelFrames = readInteger(document, "chunk_mel_frames", defaults.chunkMelFrames);
  config.sampleRate = readInteger(document, "sample_rate", defaults.sampleRate);
  config.melFeatures = readInteger(document, "mel_features", defaults.melFeatures);
  // Derived defaults wrap like the platform's integers rather than trap.
  config.chunkMs = readInteger(document, "chunk_ms",
                               static_cast<std::int64_t>(static_cast<std::uint64_t>(config.chunkMelFrames) * 10));
  config.preEncodeCache = readInteger(document, "pre_encode_cache", defaults.preEncodeCache);
  config.totalMelFrames = readInteger(document, "total_mel_frames",
                                      static_cast<std::int64_t>(static_cast<std::uint64_t>(config.chunkMelFrames) + 9));
  config.vocabSize = readInteger(document, "vocab_size", defaults.vocabSize);
  // Falls back to the vocabulary size just read, not to a fixed default, so vocabSize must be set
  // first.
  config.blankIdx = readInteger(document, "blank_idx", config.vocabSize);
  config.encoderDim = readInteger(document, "encoder_dim", defaults.encoderDim);
  config.decoderHidden = readInteger(document, "decoder_hidden", defaults.decoderHidden);
  config.decoderLayers = readInteger(document, "decoder_layers", defaults.decoderLayers);
  config.cacheChannelShape = integerArray(document, "cache_channel_shape").value_or(defaults.cacheChannelShape);
  config.cacheTimeShape = integerArray(document, "cache_time_shape").value_or(defaults.cacheTimeShape);
  config.numPrompts = readInteger(document, "num_prompts", defaults.numPrompts);
  config.defaultPromptId = readInteger(document, "default_prompt_id", defaults.defaultPromptId);
  if (const auto found = document.find("prompt_dictionary"); found != document.end() && found->is_object()) {
    // Filled aside and moved in only when each entry is an integer; one bad entry leaves the
    // config's dictionary as it was constructed rather than half replaced.
    std::map<std::string, std::int64_t> dictionary;
    bool allIntegers = true;
    for (auto entry = found->begin(); entry != found->end(); ++entry) {
      const auto number = integerValue(entry.value());
      if (!number) {
        allIntegers = false;
        break;
      }
      dictionary[entry.key()] = *number;
    }
    if (allIntegers) config.promptDictionary = std::move(dictionary);
  }
  if (const auto tags = integerArray(document, "lang_tag_token_ids")) {
    config.langTagTokenIds = std::set<std::int64_t>(tags->begin(), tags->end());
  }
  return config;
}

// Throws at the first value out of range, naming its metadata key. Later tests rely on earlier
// ones, so their order matters.
void NemotronMultilingualStreamingConfig::checkUsable() const {
  // At 160 samples per mel frame, this bound keeps the chunk's sample count within 32 bits:
  // 13,421,772 frames make 2,147,483,520 samples.
  if (chunkMelFrames < 1 || chunkMelFrames > kInt32Max / 160) throw invalidValue("chunk_mel_frames");
  checkAtLeastOne(melFeatures, "mel_features");
  if (preEncodeCache < 0 || preEncodeCache > totalMelFrames) throw invalidValue("pre_encode_cache");
  // melFeatures is already between 1 and 2^31 − 1, and the test above left totalMelFrames at least
  // 0. With its upper bound tested first, the product stays below 2^62 and cannot overflow.
  if (totalMelFrames > kInt32Max || melFeatures * totalMelFrames >= kMaxElements) {
    throw invalidValue("total_mel_frames");
  }
  checkAtLeastOne(vocabSize, "vocab_size");
  // The joint scores vocab_size pieces and the blank after them, at vocab_size by default.
  if (blankIdx < 0 || blankIdx > vocabSize) throw invalidValue("blank_idx");
  if (encoderDim < 1 || encoderDim >= kMaxElements) throw invalidValue("encoder_dim");
  checkAtLeastOne(decoderHidden, "decoder_hidden");
  checkAtLeastOne(decoderLayers, "decoder_layers");
  // Both below 2^31, so the product fits.
  if (decoderLayers * decoderHidden > kMaxDecoderStateElements) throw invalidValue("decoder_hidden");
  checkShape(cacheChannelShape, "cache_channel_shape");
  checkShape(cacheTimeShape, "cache_time_shape");
  // promptId can return this id or one from the dictionary, so both are held to the 32-bit range.
  if (!withinInt32(defaultPromptId)) throw invalidValue("default_prompt_id");
  for (const auto& [language, id] : promptDictionary) {
    if (!withinInt32(id)) throw invalidValue("prompt_dictionary");
  }
}

// Tries keys from the most to the least specific and returns the first hit, or the default id when
// none matches. "PT_br" is looked up as "PT_br", "PT-br", "pt-BR" and then "pt".
std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
  if (!language || language->empty()) return defaultPromptId;
  const auto lookup = [&](const std::string& key) -> std::optional<std::int64_t> {
    const auto found = promptDictionary.find(key);
    if (found == promptDictionary.end()) return std::nullopt;
    return found->second;
  };
  if (const auto id = lookup(*language)) return *id;
  std::string normalised = *language;
  for (char& c : normalised) {
    if (c == '_') c = '-';
  }
  if (const auto id = lookup(normalised)) return *id;
  // At most one split; empty pieces are dropped and do not use up the split.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Stops at the first non-empty piece and leaves the rest whole: "zh-Hant-TW" gives "zh" and
  // "Hant-TW", which are recased below to "zh-HANT-TW". "-en" and "en-" both give the single piece
  // "en".
  for (std::size_t i = 0; i < normalised.size() && pieces.empty(); ++i) {
    if (normalised[i] != '-') continue;
    if (i > start) pieces.push_back(normalised.substr(start, i - start));
    start = i + 1;
  }
  if (start < normalised.size()) pieces.push_back(normalised.substr(start));
  if (pieces.size() == 2) {
    std::string cased = platform::UnicodeText::lowercased(pieces[0]);
    cased.append("-").append(platform::UnicodeText::uppercased(pieces[1]));
    if (const auto id = lookup(cased)) return *id;
  }
  if (!pieces.empty()) {
    // Also serves a language without a region: "EN" has one piece, skips the recased lookup and is
    // found here as "en".
    if (const auto id = lookup(platform::UnicodeText::lowercased(pieces[0]))) return *id;
  }
  return defaultPromptId;
}

}  // namespace sonarelle
