// The chunk pipeline of StreamingNemotronAsrManager: the chunk's log-mel frames joined with the
// mel cache, one encoder call, greedy RNNT decoding of every encoder frame, and the commit of
// everything the chunk changed; and the load-time probe of the encoder.
#include <algorithm>
#include <map>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "ASR/Parakeet/Streaming/StreamingArrayReads.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "Shared/DenseFloatValues.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle {

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Bounds the inner decoding loop, which otherwise ends only on a blank; a model that kept emitting
// tokens would never leave the frame.
constexpr int kMaxSymbolsPerFrame = 10;
constexpr double kSecondsPerFrame = 0.08;

// Writes only the first element, so it suits just the one-element shapes used here, {1} and {1,
// 1}.
std::shared_ptr<MLMultiArray> int32Array(std::vector<int> shape, int value) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

// The values of a Float32 or Float16 output in row-major order.
const float* floatsOf(const MLMultiArray& array, const std::string& name, std::vector<float>& scratch) {
  // The returned pointer may lead into scratch or into the array itself, so both must outlive its
  // use.
  const ModelOutputReader reader(array, 1, ModelOutputReader::anyRank, ModelOutputReader::floats);
  switch (reader.fault()) {
    case ModelOutputReader::Fault::none:
      return reader.all(scratch);
    case ModelOutputReader::Fault::dataType:
      throw ASRError::processingFailed("Unsupported data type of " + name + ": " +
                                       std::to_string(platform::rawValue(array.dataType())));
    // An output with an empty dimension counts as having no values and is not an error here;
    // callers must look at count() before they read, as argmax does.
    case ModelOutputReader::Fault::emptyDimension:
      scratch.clear();
      return scratch.data();
    default:
      throw ASRError::processingFailed(reader.refusal(name));
  }
}

// The position of the largest score; the first wins a tie.
int argmax(const MLMultiArray& logits) {
  std::vector<float> scratch;
  const float* values = floatsOf(logits, "logits", scratch);
  if (logits.count() < 1) throw ASRError::processingFailed("Empty logits");
  return static_cast<int>(std::max_element(values, values + logits.count()) - values);
}

// A dense Float32 [1, bands, frames] array of our own mel front end; checked all the same.
const float* melValues(const MLMultiArray& mel, int bands) {
  // The copy loops below step through memory by band and frame count as floats, so another rank,
  // band count or element type would make them read the wrong memory.
  if (mel.shape().size() != 3 || mel.shape()[1] != bands || mel.dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Unexpected mel features " + bracketedShape(mel.shape()));
  }
  return static_cast<const float*>(mel.dataPointer());
}

}  // namespace

// Builds the fixed-size encoder input, one row per mel band: first the columns for the cached
// frames, then the chunk's own. With preEncodeCache 9 and totalMelFrames 65, the cache fills
// columns 0 to 8 and the chunk columns 9 to 64. Columns that receive no data stay zero, as the
// first nine do when there is no cache yet.
StreamingNemotronAsrManager::ArrayPtr StreamingNemotronAsrManager::prependMelCache(
    const MLMultiArray& chunkMel, const ArrayPtr& melCache, const NemotronStreamingConfig& config) {
  const int bands = config.melFeatures;
  const int total = config.totalMelFrames;
  auto input = MLMultiArray::make({1, bands, total}, MLMultiArrayDataType::float32);
  resetData(*input, 0);
  float* out = static_cast<float*>(input->dataPointer());
  if (melCache) {
    const float* cache = melValues(*melCache, bands);
    // Limited by the cache's own length, by the room reserved for it and by the row length, so the
    // copy stays inside both arrays.
    const int frames = std::min({melCache->shape()[2], config.preEncodeCache, total});
    const int stride = melCache->shape()[2];
    for (int b = 0; b < bands; ++b) {
      std::copy_n(cache + static_cast<std::ptrdiff_t>(b) * stride, frames, out + static_cast<std::ptrdiff_t>(b) * total);
    }
  }
  const float* chunk = melValues(chunkMel, bands);
  const int chunkFrames = chunkMel.shape()[2];
  // A chunk with more frames than fit loses its last ones, and a shorter one leaves zeros on the
  // right. The value is negative when the reserved columns exceed the total, hence the clamp to
  // zero in the copy.
  const int n = std::min(total - config.preEncodeCache, chunkFrames);
  for (int b = 0; b < bands; ++b) {
    std::copy_n(chunk + static_cast<std::ptrdiff_t>(b) * chunkFrames, std::max(n, 0),
                out + static_cast<std::ptrdiff_t>(b) * total + config.preEncodeCache);
  }
  return input;
}

// Copies the last preEncodeCache frames of the chunk, band by band, for the start of the next
// encoder input. With 56 frames and preEncodeCache 9, columns 47 to 55 are kept. A chunk with
// fewer frames gives a smaller cache, which prependMelCache allows for by reading the cache's own
// width.
StreamingNemotronAsrManager::ArrayPtr StreamingNemotronAsrManager::extractMelCache(
    const MLMultiArray& chunkMel, const NemotronStreamingConfig& config) {
  const int bands = config.melFeatures;
  const float* chunk = melValues(chunkMel, bands);
  const int frames = chunkMel.shape()[2];
  const int kept = std::min(frames, config.preEncodeCache);
  auto cache = MLMultiArray::make({1, bands, kept}, MLMultiArrayDataType::float32);
  float* out = static_cast<float*>(cache->dataPointer());
  for (int b = 0; b < bands; ++b) {
    std::copy_n(chunk + static_cast<std::ptrdiff_t>(b) * frames + (frames - kept), kept,
                out + static_cast<std::ptrdiff_t>(b) * kept);
  }
  return cache;
}

// Runs the encoder once on made-up input and reports whether its output holds at least one value
// other than zero. The caches it returns are ignored, so the recogniser's state is not advanced.
// An empty output gives false, just like one of zeros, and makes the load fail.
bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() {
  std::shared_ptr<platform::MLModel> encoder;
  std::map<std::string, MLFeatureValue> inputs;
  NemotronStreamingConfig config;
  {
    Lock state(stateMutex_);
    if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_) throw ASRError(ASRError::Kind::notInitialized);
    encoder = encoder_;
    config = config_;
    inputs = {{"cache_channel", MLFeatureValue(cacheChannel_)},
              {"cache_time", MLFeatureValue(cacheTime_)},
              {"cache_len", MLFeatureValue(cacheLen_)}};
  }
  auto mel = MLMultiArray::make({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::float32);
  float* values = static_cast<float*>(mel->dataPointer());
  // Gives a repeating ramp from 0.10 to 0.26 that is never zero, so zeros in the output cannot be
  // put down to silent input.
  for (int k = 0; k < mel->count(); ++k) values[k] = static_cast<float>(k % 17) * 0.01f + 0.1f;
  inputs.emplace("mel", MLFeatureValue(mel));
  inputs.emplace("mel_length", MLFeatureValue(int32Array({1}, config.totalMelFrames)));
  const auto output = encoder->prediction(platform::MLDictionaryFeatureProvider(std::move(inputs)));
  const auto encoded = multiArrayFeature(*output, "encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
  std::vector<float> scratch;
  const float* read = floatsOf(*encoded, "encoded", scratch);
  return std::any_of(read, read + encoded->count(), [](float v) { return v != 0.0f; });
}

// Works on local copies of the pointers and counters, taken under the state lock, and writes them
// back in one block at the end. An exception from a prediction or an output check therefore leaves
// the members as they were. The caller holds the processing lock, so no other chunk or reset can
// come between the copy and the commit.
void StreamingNemotronAsrManager::processChunk(const std::vector<float>& chunk) {
  std::shared_ptr<platform::MLModel> encoder, decoder, joint, fused;
  std::shared_ptr<const Tokenizer> tokenizer;
  ArrayPtr cacheChannel, cacheTime, cacheLen, melCache, hidden, cell;
  NemotronStreamingConfig config;
  int token = 0;
  std::int64_t frameBase = 0;
  {
    Lock state(stateMutex_);
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !cacheChannel_ || !cacheTime_ ||
        !cacheLen_ || !hState_ || !cState_) {
      throw ASRError(ASRError::Kind::notInitialized);
    }
    encoder = encoder_;
    decoder = decoder_;
    joint = joint_;
    fused = decoderJoint_;
    tokenizer = tokenizer_;
    cacheChannel = cacheChannel_;
    cacheTime = cacheTime_;
    cacheLen = cacheLen_;
    melCache = melCache_;
    hidden = hState_;
    cell = cState_;
    config = config_;
    token = lastToken_;
    frameBase = absoluteFrameBase_;
  }

  // Uses the extractor without the state lock; the processing lock held by the caller protects it.
  const auto mel = melExtractor_->melSpectrogram(chunk);
  const platform::MLDictionaryFeatureProvider encoderInput(
      {{"mel", MLFeatureValue(prependMelCache(*mel, melCache, config))},
       {"mel_length", MLFeatureValue(int32Array({1}, config.totalMelFrames))},
       {"cache_channel", MLFeatureValue(cacheChannel)},
       {"cache_time", MLFeatureValue(cacheTime)},
       {"cache_len", MLFeatureValue(cacheLen)}});
  const auto output = encoder->prediction(encoderInput);
  // An encoder that does not return one of these outputs keeps the cache it was given.
  if (auto next = multiArrayFeature(*output, "cache_channel_out")) cacheChannel = std::move(next);
  if (auto next = multiArrayFeature(*output, "cache_time_out")) cacheTime = std::move(next);
  if (auto next = multiArrayFeature(*output, "cache_len_out")) cacheLen = std::move(next);
  const auto encoded = multiArrayFeature(*output, "encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
  // The rank is checked because the frame count is read from the third dimension below.
  if (encoded->shape().size() != 3) {
    throw ASRError::processingFailed("Unexpected encoder output " + bracketedShape(encoded->shape()));
  }
  // Taken from the chunk's own frames and not from the joined input, so cached frames are not
  // carried over a second time.
  const ArrayPtr nextMelCache = extractMelCache(*mel, config);

  std::vector<int> emitted;
  std::vector<TokenTiming> timings;
  const int frames = encoded->shape()[2];
  for (int t = 0; t < frames; ++t) {
    const auto frame = StreamingArrayReads::frameColumn(*encoded, t, "encoded");
    // Several tokens may fall on one frame: after each token the networks run again on the same
    // frame with the new token and state, until a blank or the limit moves on to the next frame.
    for (int count = 0; count < kMaxSymbolsPerFrame; ++count) {
      const auto tokenInput = int32Array({1, 1}, token);
      const auto tokenLength = int32Array({1}, 1);
      ArrayPtr logits, nextHidden, nextCell;
      // The fused model does the prediction and joint steps in one call. Both branches leave the
      // same three results, logits and the next hidden and cell state, so the code after them does
      // not depend on which one ran.
      if (fused) {
        const auto out = fused->prediction(platform::MLDictionaryFeatureProvider(
            {{"token", MLFeatureValue(tokenInput)}, {"token_length", MLFeatureValue(tokenLength)},
             {"h_in", MLFeatureValue(hidden)}, {"c_in", MLFeatureValue(cell)}, {"encoder", MLFeatureValue(frame)}}));
        logits = multiArrayFeature(*out, "logits");
        nextHidden = multiArrayFeature(*out, "h_out");
        nextCell = multiArrayFeature(*out, "c_out");
        if (!logits || !nextHidden || !nextCell) throw ASRError::processingFailed("Fused decoder_joint failed");
      } else {
        const auto out = decoder->prediction(platform::MLDictionaryFeatureProvider(
            {{"token", MLFeatureValue(tokenInput)}, {"token_length", MLFeatureValue(tokenLength)},
             {"h_in", MLFeatureValue(hidden)}, {"c_in", MLFeatureValue(cell)}}));
        const auto decoded = multiArrayFeature(*out, "decoder_out");
        nextHidden = multiArrayFeature(*out, "h_out");
        nextCell = multiArrayFeature(*out, "c_out");
        if (!decoded || !nextHidden || !nextCell) throw ASRError::processingFailed("Decoder failed");
        // Only one token was given to the decoder, so its single step, column 0, is what the joint
        // network needs.
        const auto step = StreamingArrayReads::frameColumn(*decoded, 0, "decoder_out");
        const auto jointOut = joint->prediction(platform::MLDictionaryFeatureProvider(
            {{"encoder", MLFeatureValue(frame)}, {"decoder", MLFeatureValue(step)}}));
        logits = multiArrayFeature(*jointOut, "logits");
        if (!logits) throw ASRError::processingFailed("Joint failed");
      }
      const int best = argmax(*logits);
      // On a blank the new hidden and cell state are thrown away. The prediction state advances
      // only with an emitted token, so the next frame starts from the same token and state as this
      // one.
      if (best == config.blankIdx) break;
      emitted.push_back(best);
      // Frames count from the start of the stream. With 14 frames already decoded, a token at t =
      // 3 starts at 17 * 0.08 = 1.36 s and ends at 1.44 s. Tokens of the same frame share these
      // times.
      const double start = static_cast<double>(frameBase + t) * kSecondsPerFrame;
      // Without a tokenizer, or for an id it does not know, the timing gets an empty text but is
      // still added, so ids and timings stay paired.
      const std::optional<std::string> piece = tokenizer ? tokenizer->piece(best) : std::nullopt;
      timings.push_back(TokenTiming{piece.value_or(""), best, start, start + kSecondsPerFrame, 1.0f});
      token = best;
      hidden = std::move(nextHidden);
      cell = std::move(nextCell);
    }
  }

  PartialTranscriptCallback callback;
  std::string text;
  {
    // The commit: caches, tokens, timings, frame base and decoder state change together under one
    // lock, so a getter does not see ids without their timings.
    Lock state(stateMutex_);
    cacheChannel_ = std::move(cacheChannel);
    cacheTime_ = std::move(cacheTime);
    cacheLen_ = std::move(cacheLen);
    melCache_ = nextMelCache;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), emitted.begin(), emitted.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), timings.begin(), timings.end());
    // Advances by the encoder's frame count even when the chunk gave only blanks, otherwise later
    // tokens would be timed too early.
    absoluteFrameBase_ += frames;
    lastToken_ = token;
    hState_ = std::move(hidden);
    cState_ = std::move(cell);
    // The callback and text are copied here and used after the state lock is released, so the
    // callback may call a getter that takes this lock. The text is the whole utterance so far, not
    // just this chunk's tokens.
    if (!emitted.empty() && partialCallback_ && tokenizer_) {
      callback = partialCallback_;
      text = tokenizer_->decode(accumulatedTokenIds_);
    }
    processedChunks_ += 1;
  }
  if (callback) callback(text);
}

}  // namespace sonarelle
