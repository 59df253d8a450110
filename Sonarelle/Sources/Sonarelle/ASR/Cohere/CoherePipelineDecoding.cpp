// Greedy decoding with the caller-owned key/value caches, and the turning of ids into text.
#include "ASR/Cohere/CoherePipeline.h"

#include <algorithm>
#include <array>
#include <span>
#include <cstring>
#include <map>
#include <string>

#include "ASR/Cohere/CohereAsrError.h"
#include "Concurrency/SuspensionGuard.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "Numerics/Float16.h"
#include "Numerics/VDSP.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/StringUtils.h"

namespace sonarelle {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr float kMaskedScore = -10000.0f;
// A ban is a finite score, so it lowers an id without removing it: if all ids were banned, the
// argmax would still return one of them.
constexpr float kBannedScore = -1e9f;
constexpr int kPromptLength = static_cast<int>(CohereAsrConfig::Language::promptLength);
// The largest id convertTokensToText never turns into text: unk, no-speech, pad, eos, start.
constexpr int kLastUnprintedId = CohereAsrConfig::SpecialTokens::startToken;

// The cache features in layer order, key before value: "k_cache_0", "v_cache_0", "k_cache_1", …
struct CacheFeature {
  std::string input;
  std::string output;
  int layer;
};

// Built once, on the first call, and shared afterwards. The order is a contract:
// decodeCacheExternal keeps a parallel vector in which caches[i] belongs to entry i, for feeding
// inputs and for collecting outputs.
const std::vector<CacheFeature>& cacheFeatures() {
  static const std::vector<CacheFeature> features = [] {
    std::vector<CacheFeature> list;
    for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
      for (const char* kind : {"k_cache_", "v_cache_"}) {
        const std::string input = kind + std::to_string(layer);
        list.push_back({input, input + "_out", layer});
      }
    }
    return list;
  }();
  return features;
}

// The element offset of [0, 0, 0, position] in a rank-4 mask.
std::ptrdiff_t maskOffset(const MLMultiArray& array, int position) {
  const std::array<int, 4> index = {0, 0, 0, position};
  return array.elementOffset(std::span<const int>(index));
}

// Writes −10000 at [0, 0, 0, position] for positions first … last − 1 of a mask.
void mask(MLMultiArray& array, int first, int last) {
  // An empty range is normal: the encoder output may have no padding, and the last slot of a
  // static self mask has nothing after it.
  if (first >= last) return;
  switch (array.dataType()) {
    case MLMultiArrayDataType::float16: {
      // Converted once; −10000 is exact in half precision.
      std::uint16_t half = 0;
      platform::vImageConvert_PlanarFtoPlanar16F(&kMaskedScore, &half, 1);
      auto* elements = static_cast<std::uint16_t*>(array.dataPointer());
      // Each write goes through the array's own offset calculation instead of using p directly, so
      // the result does not depend on the last dimension having a stride of 1.
      for (int p = first; p < last; ++p) elements[maskOffset(array, p)] = half;
      return;
    }
    case MLMultiArrayDataType::float32: {
      auto* elements = static_cast<float*>(array.dataPointer());
      for (int p = first; p < last; ++p) elements[maskOffset(array, p)] = kMaskedScore;
      return;
    }
    default:
      for (int p = first; p < last; ++p) array[{0, 0, 0, p}] = kMaskedScore;
      return;
  }
}

// The fill matters for masks: 0 marks a position that may be attended to, and mask() writes only
// the positions to be hidden.
std::shared_ptr<MLMultiArray> zeroedArray(std::vector<int> shape, MLMultiArrayDataType dtype) {
  std::shared_ptr<MLMultiArray> array = MLMultiArray::make(std::move(shape), dtype);
  CoherePipeline::zeroFill(*array);
  return array;
}

std::shared_ptr<MLMultiArray> multiArrayOutput(const platform::MLFeatureProvider& output,
                                               const std::string& name) {
  const std::optional<platform::MLFeatureValue> value = output.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

std::string trimmingSpacesAndTabs(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Returns −1 for a character that is not a hex digit, which parseByteFallback detects by sign.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Hides the padded encoder frames. With encoderSeqLen 10 and encoderValid 7, positions 7, 8 and 9
// get −10000 and the rest stay 0. The clamp makes a negative count hide every frame and a count
// above the length hide none.
std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(int encoderSeqLen,
                                                                      int encoderValid,
                                                                      MLMultiArrayDataType dtype) {
  std::shared_ptr<MLMultiArray> array = zeroedArray({1, 1, 1, encoderSeqLen}, dtype);
  mask(*array, std::max(std::min(encoderValid, encoderSeqLen), 0), encoderSeqLen);
  return array;
}

// The static form has a fixed length and hides the slots after the current step: with step 2 and
// length 8, positions 0 to 2 stay open and 3 to 7 are masked. The other form grows with the step
// and needs no masking, since its step + 1 positions are all in use.
std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(int step, int length,
                                                                     bool useStatic,
                                                                     MLMultiArrayDataType dtype) {
  if (!useStatic) return zeroedArray({1, 1, 1, step + 1}, dtype);
  std::shared_ptr<MLMultiArray> array = zeroedArray({1, 1, 1, length}, dtype);
  mask(*array, step + 1, length);
  return array;
}

void CoherePipeline::zeroFill(MLMultiArray& array) { resetData(array, 0); }

// Returns an owned copy because the scores are edited in place afterwards, and because the pointer
// from the reader may refer to the local scratch buffer. An empty dimension gives an empty vector,
// while any other unreadable layout throws.
std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& array) {
  const ModelOutputReader reader(array, 1, ModelOutputReader::anyRank);
  if (reader.fault() == ModelOutputReader::Fault::emptyDimension) return {};
  if (!reader.readable()) throw CohereAsrError::decodingFailed(reader.refusal("Decoder output 'logits'"));
  std::vector<float> scratch;
  const float* values = reader.all(scratch);
  return std::vector<float>(values, values + array.count());
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores,
                                            const std::vector<int>& history, float penalty) {
  if (penalty == 1.0f || history.empty()) return;
  // Deduplicating a copy penalises each id once however often it occurred, and leaves the caller's
  // history in its original order.
  std::vector<int> distinct = history;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (int id : distinct) {
    if (id < 0 || static_cast<std::size_t>(id) >= scores.size()) continue;
    float& score = scores[static_cast<std::size_t>(id)];
    // The sign decides the operation so that a penalty above 1 lowers the score either way. With
    // 1.5, a score of 3 becomes 2 and a score of −2 becomes −3; dividing the negative one would
    // raise it instead.
    score = score >= 0 ? score / penalty : score * penalty;
  }
}

// Bans each id that would complete an n-gram already present in the history. With n = 3 and
// history 5, 7, 9, 5, 7 the key is 5, 7; it matches at position 0, so the follower 9 is banned.
void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history,
                                        int n) {
  // An n below 1 turns the rule off. The same test keeps n − 1 from going negative before the
  // cast, and makes sure the history is long enough to hold the key.
  if (n < 1 || history.size() < static_cast<std::size_t>(n - 1)) return;
  auto ban = [&](int id) {
    if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) {
      scores[static_cast<std::size_t>(id)] = kBannedScore;
    }
  };
  if (n == 1) {
    for (int id : history) ban(id);
    return;
  }
  const std::size_t keyLength = static_cast<std::size_t>(n - 1);
  const auto key = history.end() - static_cast<std::ptrdiff_t>(keyLength);
  // Starts up to history.size() − n: the key's own position has no follower.
  for (std::size_t p = 0; p + static_cast<std::size_t>(n) <= history.size(); ++p) {
    const auto start = history.begin() + static_cast<std::ptrdiff_t>(p);
    if (std::equal(start, start + static_cast<std::ptrdiff_t>(keyLength), key)) {
      ban(history[p + keyLength]);
    }
  }
}

// Reads a piece such as "<0xE2>" as the byte 14 × 16 + 2 = 226. The exact length test comes first,
// which keeps the two digit positions in range.
std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
  if (piece.size() != 6 || !piece.starts_with("<0x") || !piece.ends_with(">")) return std::nullopt;
  const int high = hexDigit(piece[3]);
  const int low = hexDigit(piece[4]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(const std::vector<int>& ids,
                                                const Vocabulary& vocabulary) {
  if (ids.empty()) return {};
  std::string text;
  std::string bytes;
  // Fallback bytes are decoded as a run, not singly, because one character may span several
  // tokens: <0xC3> followed by <0xA9> is a single "é". The run ends at the next ordinary piece or
  // at the end of the ids; skipped ids do not end it.
  auto flush = [&] {
    if (bytes.empty()) return;
    text += platform::UnicodeText::decodingUTF8Lossy(bytes);
    bytes.clear();
  };
  for (int id : ids) {
    if (id <= kLastUnprintedId) continue;
    const auto entry = vocabulary.find(id);
    if (entry == vocabulary.end()) continue;
    const std::string& piece = entry->second;
    if (piece.empty() || piece.starts_with("<|")) continue;
    if (const std::optional<std::uint8_t> byte = parseByteFallback(piece)) {
      bytes.push_back(static_cast<char>(*byte));
      continue;
    }
    flush();
    text += piece;
  }
  flush();

  // Markers become spaces before the trim, so a marker on the first word leaves no leading space.
  return trimmingSpacesAndTabs(StringUtils::wordMarkersAsSpaces(text));
}

// Runs the decoder one id per step. The prompt ids are fed first, then each step's own choice,
// while the cache outputs of one step become the cache inputs of the next. Decoding stops at the
// end token or when the step limit runs out; only the latter sets hitLimit here. A missing output
// throws, and the ids gathered so far are lost.
CoherePipeline::DecodeOutput CoherePipeline::decodeCacheExternal(
    const std::shared_ptr<MLMultiArray>& encoderHidden, int encoderValidFrames,
    CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
    int noRepeatNgram, platform::MLModel& decoder, int cacheLength, MLMultiArrayDataType cacheDType,
    bool useStaticSelfMask, Lock& lock) {
  using namespace CohereAsrConfig;
  const std::vector<CacheFeature>& cacheNames = cacheFeatures();
  std::vector<std::shared_ptr<MLMultiArray>> caches;
  caches.reserve(cacheNames.size());
  for (std::size_t i = 0; i < cacheNames.size(); ++i) {
    caches.push_back(zeroedArray({1, numDecoderHeads, cacheLength, headDim}, cacheDType));
  }
  // Dimension 1 of the encoder output is the frame count, so the array needs at least two
  // dimensions.
  const int encoderSeqLen = encoderHidden->shape()[1];
  const std::shared_ptr<MLMultiArray> crossMask =
      buildCrossAttentionMask(encoderSeqLen, encoderValidFrames, cacheDType);

  const std::vector<int> prompt = language.promptSequence();
  // The last prompt step already yields the first new id, hence the − 1. A prompt of 10 and 5 new
  // tokens need 14 steps, of which steps 9 to 13 produce text. The cache length caps this because
  // every step takes one slot.
  const long limit = std::min<long>(cacheLength, static_cast<long>(kPromptLength) + maxNewTokens - 1);
  DecodeOutput output;
  if (limit < 1) {
    output.hitLimit = true;
    return output;
  }

  // These two arrays are allocated once and overwritten in each step, whereas the self-attention
  // mask is built anew because it depends on the step.
  const std::shared_ptr<MLMultiArray> inputId = zeroedArray({1, 1}, MLMultiArrayDataType::int32);
  const std::shared_ptr<MLMultiArray> positionId = zeroedArray({1, 1}, MLMultiArrayDataType::int32);
  std::vector<int> history;
  history.reserve(static_cast<std::size_t>(limit));
  int next = prompt[0];
  for (int step = 0; step < limit; ++step) {
    static_cast<std::int32_t*>(inputId->dataPointer())[0] = next;
    static_cast<std::int32_t*>(positionId->dataPointer())[0] = step;
    std::map<std::string, platform::MLFeatureValue> inputs = {
        {"input_id", platform::MLFeatureValue(inputId)},
        {"position_id", platform::MLFeatureValue(positionId)},
        {"encoder_hidden_states", platform::MLFeatureValue(encoderHidden)},
        {"cross_attention_mask", platform::MLFeatureValue(crossMask)},
        {"attention_mask", platform::MLFeatureValue(buildSelfAttentionMask(
                               step, cacheLength, useStaticSelfMask, cacheDType))},
    };
    for (std::size_t i = 0; i < cacheNames.size(); ++i) {
      inputs.emplace(cacheNames[i].input, platform::MLFeatureValue(caches[i]));
    }
    const platform::MLDictionaryFeatureProvider provider(std::move(inputs));
    std::shared_ptr<platform::MLFeatureProvider> result;
    {
      // The inner block limits the guard to the prediction, so it is gone before the outputs are
      // read.
      platform::SuspensionGuard suspended(lock);
      result = decoder.predictionAsync(provider);
    }

    const std::shared_ptr<MLMultiArray> logits = multiArrayOutput(*result, "logits");
    if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    // The argmax needs at least one score, and copyLogitsFloat32 would return an empty vector here
    // without complaint.
    if (logits->count() == 0) throw CohereAsrError::decodingFailed("Decoder output 'logits' is empty");
    std::vector<float> scores = copyLogitsFloat32(*logits);
    applyRepetitionPenalty(scores, history, repetitionPenalty);
    applyNoRepeatNgram(scores, history, noRepeatNgram);
    const int best = static_cast<int>(platform::vDSP_maxvi(scores.data(), 1, scores.size()).index);
    history.push_back(next);

    // The prompt's own steps only fill the caches; their choices are not the transcript.
    if (step >= kPromptLength - 1) {
      // The end token is not added to the transcript. Returning before the cache update is fine,
      // as no later step will read the caches.
      if (best == SpecialTokens::eosToken) return output;
      output.tokenIds.push_back(best);
    }

    for (std::size_t i = 0; i < cacheNames.size(); ++i) {
      std::shared_ptr<MLMultiArray> updated = multiArrayOutput(*result, cacheNames[i].output);
      if (!updated) {
        throw CohereAsrError::decodingFailed("Missing updated cache for layer " +
                                             std::to_string(cacheNames[i].layer));
      }
      // Replaces the whole array, so "k_cache_0_out" of this step is passed as "k_cache_0" in the
      // next one.
      caches[i] = std::move(updated);
    }
    // With a prompt of 10, steps 0 to 8 queue prompt ids 1 to 9 and ignore the model's choice;
    // from step 9 on, the choice itself is fed back.
    next = step + 1 < kPromptLength ? prompt[static_cast<std::size_t>(step) + 1] : best;
  }
  output.hitLimit = true;
  return output;
}

}  // namespace sonarelle
