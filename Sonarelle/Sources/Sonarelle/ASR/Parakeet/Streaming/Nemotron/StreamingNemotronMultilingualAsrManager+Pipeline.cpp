// One chunk through the recogniser: silence gate, mel with its cache, the encoder, the next
// chunk's mel and encoder started beside the decoding, the greedy frame loop over the fused or
// bare decoder models, and the commit. A chunk that fails leaves the stream as it found it, so
// running it again gives what one clean run gives.
#include <chrono>
#include <exception>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "Concurrency/Task.h"
#include "Foundation/Environment.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "Shared/AudioLevel.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/MLModelOperations.h"

namespace sonarelle {

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr const char* kNoDecodePath =
    "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

// A steady clock never runs backwards, so the unsigned differences taken from these readings
// cannot wrap. With a wall clock set back mid-chunk, a subtraction such as 5 - 9 would add an
// enormous value to the nanosecond totals.
std::uint64_t nowNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Only element 0 is written, so the shape must describe exactly one element, as {1} and {1, 1} do.
// Further elements of a larger shape would not be set here.
std::shared_ptr<MLMultiArray> int32Array(std::vector<int> shape, std::int32_t value) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

// Null options are allowed and mean default ones, so a model whose options were not prepared still
// runs.
std::shared_ptr<platform::MLFeatureProvider> predict(platform::MLModel& model,
                                                    const platform::MLDictionaryFeatureProvider& input,
                                                    const std::shared_ptr<platform::MLPredictionOptions>& options) {
  if (options) return model.predictionAsync(input, *options);
  return model.predictionAsync(input, platform::MLPredictionOptions());
}

// The next chunk's encoder outputs and the caches and mel cache after it.
struct PrefetchResult {
  std::shared_ptr<MLMultiArray> encoded;
  // May be null: runPrefetch accepts an encoder without this output, and the frame loop then takes
  // a path that needs no projection.
  std::shared_ptr<MLMultiArray> encoderProj;
  // The three caches describe the stream after the next chunk. They belong together with encoded
  // and must be stored with it.
  std::shared_ptr<MLMultiArray> cacheChannel;
  std::shared_ptr<MLMultiArray> cacheTime;
  std::shared_ptr<MLMultiArray> cacheLen;
  std::shared_ptr<MLMultiArray> newMelCache;
};

// Everything the prefetch reads, captured when it starts.
struct PrefetchInputs {
  // The values and shared pointers are copies because processChunk commits its members while the
  // task may still be running. The arrays stay alive through these pointers even after the members
  // have moved on.
  std::optional<std::vector<float>> nextChunkSamples;
  bool stateful = false;
  std::shared_ptr<MLMultiArray> cacheChannel;
  std::shared_ptr<MLMultiArray> cacheTime;
  std::shared_ptr<MLMultiArray> cacheLen;
  // Not owned. It points into the manager's prefetchMelExtractor_, separate from the melExtractor_
  // that processChunk uses, and stays valid because PrefetchTask ends before processChunk returns.
  const NemotronMelExtractor* melExtractor = nullptr;
  std::shared_ptr<MLMultiArray> melCache;
  std::int32_t promptId = 0;
  int totalMelFrames = 0;
  int melFeatures = 0;
  int preEncodeCache = 0;
  std::shared_ptr<platform::MLModel> encoder;
  float gateThreshold = 0;
};

// Runs the next chunk's mel and encoder from the captured inputs alone and hands back the result
// without touching the manager. An empty optional means "not prefetched": the next chunk then does
// this work itself, so each early return costs only the head start.
std::optional<PrefetchResult> runPrefetch(const PrefetchInputs& in) {
  // The variable counts by its presence, so setting it to 0 also turns the prefetch off.
  if (!in.nextChunkSamples || platform::environmentValue("SONARELLE_DISABLE_TRIPLE_STAGE")) return std::nullopt;
  // A stateful encoder is given its state object in processChunk, and this call passes none, so
  // only encoders whose caches travel as arrays can run ahead.
  if (in.stateful || !in.cacheChannel || !in.cacheTime || !in.cacheLen || !in.melExtractor || !in.encoder) {
    return std::nullopt;
  }
  const std::vector<float>& samples = *in.nextChunkSamples;
  // Uses the same threshold as the silence gate. If a quiet chunk were prefetched and then gated,
  // processChunk would return before taking the prefetched output, and a later chunk would decode
  // it in its place. With a threshold of 0.01, a level of 0.004 stops here; a threshold of 0 turns
  // the test off.
  if (in.gateThreshold > 0 && (samples.empty() || static_cast<float>(rootMeanSquare(samples)) < in.gateThreshold)) {
    return std::nullopt;
  }
  // Checked before the mel and again before the encoder, so that a prefetch cancelled by
  // ~PrefetchTask can stop without doing the work still ahead of it.
  platform::Task::checkCancellation();
  const auto mel = in.melExtractor->melSpectrogram(samples);
  // The pure variant takes the mel cache as an argument. Reading melCache_ here would race with
  // the commit, which replaces that member during the prefetch.
  auto melInput = StreamingNemotronMultilingualAsrManager::prependMelCachePure(
      in.melCache, *mel, in.totalMelFrames, in.melFeatures, in.preEncodeCache);
  const platform::MLDictionaryFeatureProvider input(
      {{"mel", MLFeatureValue(melInput)},
       {"mel_length", MLFeatureValue(int32Array({1}, in.totalMelFrames))},
       {"cache_channel", MLFeatureValue(in.cacheChannel)},
       {"cache_time", MLFeatureValue(in.cacheTime)},
       {"cache_len", MLFeatureValue(in.cacheLen)},
       {"prompt_id", MLFeatureValue(int32Array({1}, in.promptId))}});
  platform::Task::checkCancellation();
  const auto output = in.encoder->predictionAsync(input, platform::MLPredictionOptions());
  PrefetchResult result;
  result.encoded = multiArrayFeature(*output, "encoded");
  result.cacheChannel = multiArrayFeature(*output, "cache_channel_out");
  result.cacheTime = multiArrayFeature(*output, "cache_time_out");
  result.cacheLen = multiArrayFeature(*output, "cache_len_out");
  // Encoded frames without their matching caches are useless, because the following chunk would
  // continue from the wrong context. So the whole result is dropped if one of the four is absent.
  if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
  result.encoderProj = multiArrayFeature(*output, "encoder_proj");
  result.newMelCache =
      StreamingNemotronMultilingualAsrManager::extractMelCachePure(*mel, in.melFeatures, in.preEncodeCache);
  return result;
}

// The prefetch task of one chunk; cancelled and awaited when it goes out of scope unawaited, so
// it never outlives the call that started it.
class PrefetchTask {
 public:
  // The closure and this object share result_. The task writes it, and value() reads it only after
  // the task has finished, which is why it needs no lock of its own.
  explicit PrefetchTask(PrefetchInputs inputs)
      : result_(std::make_shared<std::optional<PrefetchResult>>()),
        task_([result = result_, inputs = std::move(inputs)] { *result = runPrefetch(inputs); }) {}
  ~PrefetchTask() {
    if (awaited_) return;
    task_.cancel();
    try {
      // Waits for the end of the task even after cancelling it. An exception leaving a destructor
      // would end the program, so whatever the task throws stops here.
      task_.value();
    } catch (...) {
      // Dropped: the chunk is failing for its own reason.
    }
  }
  PrefetchTask(const PrefetchTask&) = delete;
  PrefetchTask& operator=(const PrefetchTask&) = delete;

  // Call it once, since the result is moved out. awaited_ is set before the wait so that, if the
  // task throws, the destructor does not cancel and wait a second time.
  std::optional<PrefetchResult> value() {
    awaited_ = true;
    task_.value();
    return std::move(*result_);
  }

 private:
  std::shared_ptr<std::optional<PrefetchResult>> result_;
  platform::Task task_;
  bool awaited_ = false;
};

// On unless switched off: an unset variable allows it, and only 0, false and no, in any letter
// case, forbid it. "No" becomes "no" and gives false, while "off" matches nothing and gives true.
bool smartSpeculativeAllowed() {
  const std::optional<std::string> value = platform::environmentValue("SONARELLE_ENABLE_SMART_SPECULATIVE");
  if (!value) return true;
  const std::string lowered = platform::UnicodeText::lowercased(*value);
  return lowered != "0" && lowered != "false" && lowered != "no";
}

}  // namespace

// --- Emission ---

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(int tokenId, int frameInChunk,
                                                                const NemotronMultilingualTokenizer& tokenizer) {
  // The bias sees language tags too, since this comes before the return below. Tags get no timing,
  // so the timing list can be shorter than the id list.
  if (vocabularyBias_) vocabularyBias_->observe(tokenId);
  if (config_.langTagTokenIds.count(tokenId) > 0) return;
  TokenTiming timing;
  timing.token = tokenizer.rawToken(tokenId).value_or("");
  timing.tokenId = tokenId;
  // frameInChunk counts from the start of the chunk and absoluteFrameBase_ holds the frames before
  // it. With a base of 100 and frame 3, the token spans 103 to 104 times kSecondsPerFrame.
  timing.startTime = static_cast<double>(absoluteFrameBase_ + frameInChunk) * kSecondsPerFrame;
  timing.endTime = timing.startTime + kSecondsPerFrame;
  timing.confidence = 1.0f;
  Lock state(stateMutex_);
  accumulatedTokenTimings_.push_back(std::move(timing));
}

// Decodes one id on its own. A detected language comes back wrapped, so "en" gives "<en>";
// otherwise the text is returned, or nothing if it is empty.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(
    int tokenId, const NemotronMultilingualTokenizer& tokenizer) {
  const std::vector<int> ids{tokenId};
  const NemotronMultilingualDecoded decoded = tokenizer.decode(ids);
  if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
  if (!decoded.text.empty()) return decoded.text;
  return std::nullopt;
}

// Records a non-blank token and moves the decoder on: the token and the states that came with it
// become the input of the next step. The three must change together, because the model's next
// answer depends on all of them.
void StreamingNemotronMultilingualAsrManager::emitToken(int token, int frameInChunk, DecodeState& decode,
                                                        ArrayPtr hidden, ArrayPtr cell) {
  decode.newTokens.push_back(token);
  {
    // The lock is confined to this block because appendTokenTiming takes stateMutex_ itself.
    Lock state(stateMutex_);
    accumulatedTokenIds_.push_back(token);
  }
  appendTokenTiming(token, frameInChunk, *decode.tokenizer);
  decode.hidden = std::move(hidden);
  decode.cell = std::move(cell);
  decode.token = static_cast<std::int32_t>(token);
  if (config_.langTagTokenIds.count(token) == 0) return;
  const std::optional<std::string> piece = tokenizerPiece(token, *decode.tokenizer);
  if (!piece) return;
  Lock state(stateMutex_);
  // The first language tag wins; later tags in the stream do not change it.
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
}

// --- Frame loop ---

StreamingNemotronMultilingualAsrManager::DecodePath StreamingNemotronMultilingualAsrManager::chooseDecodePath(
    bool hasProjectionStep) const {
  // Comes first because it works from the projection the encoder has already computed. Without a
  // projection step for this frame the model cannot be fed, so the choice falls through to the
  // others.
  if (decoderJointNoEncProj_ && hasProjectionStep) return DecodePath::b3;
  const bool barePair = decoder_ && joint_;
  if (!decoderJointArgmax_) {
    if (decoderJoint_) return DecodePath::b1;
    if (barePair) return DecodePath::bare;
    throw ASRError::processingFailed(kNoDecodePath);
  }
  // The b2 model returns a finished token id, which bypasses selectToken. With a vocabulary bias
  // set, paths that yield logits are therefore preferred, and b2 remains only when neither of them
  // is available.
  if (vocabularyBias_) {
    if (decoderJoint_) return DecodePath::b1;
    if (barePair) return DecodePath::bare;
  }
  return DecodePath::b2;
}

// Runs the models of one path for a single symbol and returns the token with the new states. It
// leaves decode unchanged, so the caller can discard the step when the token is blank.
StreamingNemotronMultilingualAsrManager::StepResult StreamingNemotronMultilingualAsrManager::runDecodeStep(
    DecodePath path, const DecodeState& decode, const ArrayPtr& encoderStep, const ArrayPtr& projectionStep,
    bool noPrealloc) {
  ArrayPtr token;
  ArrayPtr tokenLength;
  if (noPrealloc || !tokenInputBuf_) {
    token = int32Array({1, 1}, decode.token);
  } else {
    token = tokenInputBuf_;
    // The buffer is overwritten at every step, so a step must have finished with it before the
    // next begins.
    static_cast<std::int32_t*>(token->dataPointer())[0] = decode.token;
  }
  // The prepared buffer is passed on without being written, so it must already hold 1, the value
  // the fresh array gets.
  tokenLength = (noPrealloc || !tokenLenBuf_) ? int32Array({1}, 1) : tokenLenBuf_;
  std::map<std::string, MLFeatureValue> features{{"token", MLFeatureValue(token)},
                                                 {"token_length", MLFeatureValue(tokenLength)},
                                                 {"h_in", MLFeatureValue(decode.hidden)},
                                                 {"c_in", MLFeatureValue(decode.cell)}};
  // The bare pair needs two predictions: the decoder turns the last token into its output and new
  // states, then the joint combines that output with the encoder frame. The fused models below do
  // both in one call.
  if (path == DecodePath::bare) {
    const platform::MLDictionaryFeatureProvider decoderInput(std::move(features));
    const auto decoded = predict(*decoder_, decoderInput, decoderPredictionOptions_);
    const ArrayPtr decoderOut = multiArrayFeature(*decoded, "decoder_out");
    ArrayPtr hidden = multiArrayFeature(*decoded, "h_out");
    ArrayPtr cell = multiArrayFeature(*decoded, "c_out");
    if (!decoderOut || !hidden || !cell) throw ASRError::processingFailed("Decoder failed");
    const platform::MLDictionaryFeatureProvider jointInput(
        {{"encoder", MLFeatureValue(encoderStep)}, {"decoder", MLFeatureValue(sliceDecoderOutput(*decoderOut))}});
    const auto joined = predict(*joint_, jointInput, jointPredictionOptions_);
    const ArrayPtr logits = multiArrayFeature(*joined, "logits");
    if (!logits) throw ASRError::processingFailed("Joint failed");
    return {selectToken(*logits), std::move(hidden), std::move(cell)};
  }
  platform::MLModel* model = nullptr;
  OptionsPtr options;
  const char* tokenOutput = "logits";
  const char* failure = nullptr;
  switch (path) {
    case DecodePath::b3:
      model = decoderJointNoEncProj_.get();
      options = decoderJointNoEncProjPredictionOptions_;
      failure = "B3+B1 fused decoder_joint_noencproj failed";
      // This model takes the projection in place of the encoder frame. chooseDecodePath picks b3
      // only when there is a projection step, so the pointer is not null here.
      features.emplace("encoder_proj", MLFeatureValue(projectionStep));
      break;
    case DecodePath::b2:
      model = decoderJointArgmax_.get();
      options = decoderJointArgmaxPredictionOptions_;
      tokenOutput = "token_id";
      failure = "Triple-fused decoder_joint_argmax failed";
      features.emplace("encoder", MLFeatureValue(encoderStep));
      break;
    // Only b1 arrives here, as the bare path has already returned.
    default:
      model = decoderJoint_.get();
      options = decoderJointPredictionOptions_;
      failure = "Fused decoder_joint failed";
      features.emplace("encoder", MLFeatureValue(encoderStep));
      break;
  }
  const platform::MLDictionaryFeatureProvider input(std::move(features));
  const auto output = predict(*model, input, options);
  const ArrayPtr chosen = multiArrayFeature(*output, tokenOutput);
  ArrayPtr hidden = chosen ? multiArrayFeature(*output, "h_out") : nullptr;
  ArrayPtr cell = hidden ? multiArrayFeature(*output, "c_out") : nullptr;
  if (!chosen || !hidden || !cell) throw ASRError::processingFailed(failure);
  if (path == DecodePath::b2) {
    // The id is read from element 0, so an empty output must be refused first.
    if (chosen->count() < 1) throw ASRError::processingFailed(failure);
    return {static_cast<int>((*chosen)[0].intValue()), std::move(hidden), std::move(cell)};
  }
  return {selectToken(*chosen), std::move(hidden), std::move(cell)};
}

// Greedy decoding: for each frame, keep asking for tokens until the model answers blank, then go
// to the next frame. Each emitted token changes the decoder state, so the same frame can yield
// several tokens in a row.
void StreamingNemotronMultilingualAsrManager::runFrameLoop(const MLMultiArray& encoded, const ArrayPtr& encoderProj,
                                                           int frames, DecodeState& decode) {
  for (int t = 0; t < frames; ++t) {
    ArrayPtr encoderStep;
    // The frame is copied once and serves all symbols of this t. The shared buffer is refilled for
    // the next frame, so nothing may keep it beyond the current one.
    if (encoderStepBuf_) {
      fillEncoderStep(*encoderStepBuf_, encoded, t);
      encoderStep = encoderStepBuf_;
    } else {
      encoderStep = extractEncoderStep(encoded, t);
    }
    ArrayPtr projectionStep;
    // The projection is cut out only if the b3 model is there to use it. Otherwise projectionStep
    // stays null, which steers chooseDecodePath to another path.
    if (encoderProj && decoderJointNoEncProj_) {
      if (encoderProjStepBuf_) {
        fillEncoderProjStep(*encoderProjStepBuf_, *encoderProj, t);
        projectionStep = encoderProjStepBuf_;
      } else {
        projectionStep = extractEncoderProjStep(*encoderProj, t);
      }
    }
    const bool noPrealloc = platform::environmentValue("SONARELLE_DISABLE_TOKEN_PREALLOC").has_value();
    // The cap guarantees progress: a model that never answers blank gets at most
    // kMaxSymbolsPerFrame tokens from one frame.
    for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
      const DecodePath path = chooseDecodePath(projectionStep != nullptr);
      StepResult step = runDecodeStep(path, decode, encoderStep, projectionStep, noPrealloc);
      // The step's states are dropped with the blank, so decoder state advances only on emitted
      // tokens and the next frame starts from the last real one.
      if (step.token == config_.blankIdx) break;
      emitToken(step.token, t, decode, std::move(step.hidden), std::move(step.cell));
    }
  }
}

// --- The chunk ---

void StreamingNemotronMultilingualAsrManager::processChunk(const std::vector<float>& chunk,
                                                           const std::optional<std::vector<float>>& nextChunkSamples) {
  // Checked before anything is changed, so this failure needs no rollback.
  if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
      !tokenizer_) {
    throw ASRError(ASRError::Kind::notInitialized);
  }
  // A working copy: the loop advances decode, and the members keep their old values until the
  // commit.
  DecodeState decode{lastToken_, hState_, cState_, {}, tokenizer_};

  // What a failed chunk puts back.
  const std::size_t idsBefore = accumulatedTokenIds_.size();
  const std::size_t timingsBefore = accumulatedTokenTimings_.size();
  const std::optional<std::string> languageBefore = firstDetectedLanguage_;
  const std::optional<NemotronVocabularyBias::MatchState> biasBefore =
      vocabularyBias_ ? std::optional(vocabularyBias_->matchState()) : std::nullopt;
  const std::int64_t chunkCountBefore = chunkCount_;
  const std::int64_t lowChunksBefore = vadConsecutiveLowChunks_;
  const std::int64_t windowsBefore[3] = {specWindowsTotal_, specWindowsAllBlank_, specWindowsHitNonBlank_};
  // When these are set, the caches already include this chunk. A retry must find the same encoded
  // frames again, or it would run the encoder on audio the caches have already taken in.
  const ArrayPtr prefetchedEncodedBefore = prefetchedEncoded_;
  const ArrayPtr prefetchedProjBefore = prefetchedEncoderProj_;

  try {
    {
      Lock state(stateMutex_);
      chunkCount_ += 1;
    }
    // This return keeps the raised chunkCount_, since only the catch block puts it back.
    if (applySilenceGate(chunk, vadRmsThreshold(), vadHangoverChunks())) return;

    const std::uint64_t prepStart = nowNanos();
    ArrayPtr encoded;
    ArrayPtr encoderProj;
    // Locals start from the members and change only if the encoder supplies a new array. In the
    // prefetched case they are right as they are, because the previous chunk stored the caches
    // that follow this one.
    ArrayPtr cacheChannel = cacheChannel_;
    ArrayPtr cacheTime = cacheTime_;
    ArrayPtr cacheLen = cacheLen_;
    ArrayPtr melCache = melCache_;
    const bool stateful = encoderState_ != nullptr;
    // Here the chunk's own samples are no longer read after the silence gate. The caller must
    // therefore pass the same samples that it gave as nextChunkSamples one call earlier.
    if (prefetchedEncoded_) {
      encoded = std::move(prefetchedEncoded_);
      encoderProj = std::move(prefetchedEncoderProj_);
      prefetchedEncoded_ = nullptr;
      prefetchedEncoderProj_ = nullptr;
      Lock state(stateMutex_);
      prepNanos_ += nowNanos() - prepStart;
    } else {
      const auto mel = melExtractor_->melSpectrogram(chunk);
      {
        Lock state(stateMutex_);
        prepNanos_ += nowNanos() - prepStart;
      }
      const std::uint64_t encStart = nowNanos();
      const ArrayPtr melInput = prependMelCache(*mel);
      std::map<std::string, MLFeatureValue> features{
          {"mel", MLFeatureValue(melInput)},
          {"mel_length", MLFeatureValue(int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames)))},
          {"cache_len", MLFeatureValue(cacheLen_)},
          {"prompt_id", MLFeatureValue(int32Array({1}, currentPromptId_))}};
      const platform::MLPredictionOptions freshOptions;
      const platform::MLPredictionOptions& options =
          encoderPredictionOptions_ ? *encoderPredictionOptions_ : freshOptions;
      std::shared_ptr<platform::MLFeatureProvider> output;
      // In stateful mode the encoder works on encoderState_ and only the cache length travels as
      // an array. The channel and time inputs are added just for the other mode.
      if (stateful) {
        output = encoder_->predictionAsync(platform::MLDictionaryFeatureProvider(std::move(features)),
                                           *encoderState_, options);
        if (ArrayPtr len = multiArrayFeature(*output, "cache_len_out")) cacheLen = std::move(len);
      } else {
        features.emplace("cache_channel", MLFeatureValue(cacheChannel_));
        features.emplace("cache_time", MLFeatureValue(cacheTime_));
        output = encoder_->predictionAsync(platform::MLDictionaryFeatureProvider(std::move(features)), options);
        if (ArrayPtr channel = multiArrayFeature(*output, "cache_channel_out")) cacheChannel = std::move(channel);
        if (ArrayPtr time = multiArrayFeature(*output, "cache_time_out")) cacheTime = std::move(time);
        if (ArrayPtr len = multiArrayFeature(*output, "cache_len_out")) cacheLen = std::move(len);
      }
      encoded = multiArrayFeature(*output, "encoded");
      if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
      encoderProj = multiArrayFeature(*output, "encoder_proj");
      {
        Lock state(stateMutex_);
        encNanos_ += nowNanos() - encStart;
      }
      melCache = extractMelCache(*mel);
    }
    // Guards the read of shape()[2] below, for prefetched output as well as fresh.
    if (encoded->shape().size() < 3) throw ASRError::processingFailed("Encoder failed to produce output");

    PrefetchInputs prefetchInputs;
    prefetchInputs.nextChunkSamples = nextChunkSamples;
    prefetchInputs.stateful = stateful;
    // These are the caches after this chunk, taken from the locals because the members still hold
    // the earlier ones.
    prefetchInputs.cacheChannel = cacheChannel;
    prefetchInputs.cacheTime = cacheTime;
    prefetchInputs.cacheLen = cacheLen;
    prefetchInputs.melExtractor = prefetchMelExtractor_ ? &*prefetchMelExtractor_ : nullptr;
    prefetchInputs.melCache = melCache;
    prefetchInputs.promptId = currentPromptId_;
    prefetchInputs.totalMelFrames = static_cast<int>(config_.totalMelFrames);
    prefetchInputs.melFeatures = static_cast<int>(config_.melFeatures);
    prefetchInputs.preEncodeCache = static_cast<int>(config_.preEncodeCache);
    prefetchInputs.encoder = encoder_;
    prefetchInputs.gateThreshold = vadRmsThreshold();
    // Starts the task. Should decoding throw, the destructor ends the prefetch before the catch
    // block runs, so the rollback never overlaps with it.
    PrefetchTask prefetch(std::move(prefetchInputs));

    const std::uint64_t decodeStart = nowNanos();
    const int frames = encoded->shape()[2];
    // The speculative route needs the batched joint, the separate decoder and the encoder's
    // projection together. If one is missing, the ordinary frame loop decodes the chunk.
    if (smartSpeculativeAllowed() && jointNoEncProjBatched_ && decoder_ && encoderProj) {
      runSpeculativeBlankDecode(*encoded, *encoderProj, frames, decode);
    } else {
      runFrameLoop(*encoded, encoderProj, frames, decode);
    }

    // Commit.
    {
      // Decoder state and caches are replaced under one lock, so a reader holding stateMutex_
      // never sees the new token with the old caches.
      Lock state(stateMutex_);
      decNanos_ += nowNanos() - decodeStart;
      lastToken_ = decode.token;
      hState_ = decode.hidden;
      cState_ = decode.cell;
      cacheChannel_ = cacheChannel;
      cacheTime_ = cacheTime;
      cacheLen_ = cacheLen;
      melCache_ = melCache;
    }
    if (!decode.newTokens.empty()) publishPartialTranscript(partialCallback(), false);

    std::optional<PrefetchResult> next;
    // The chunk is already committed at this point. Letting this error reach the outer catch would
    // cut off its tokens, so it is logged and the caches just committed serve the next chunk's own
    // encoder run.
    try {
      next = prefetch.value();
    } catch (const std::exception& error) {
      logger_.warning("Next-chunk prefetch failed, the next chunk runs its own encoder: " +
                      localizedDescriptionOf(error));
    }
    Lock state(stateMutex_);
    // The caches move one chunk ahead, together with the encoded output that explains the jump.
    // Storing one without the other would make the next call encode that chunk twice or skip it.
    if (next) {
      prefetchedEncoded_ = std::move(next->encoded);
      prefetchedEncoderProj_ = std::move(next->encoderProj);
      cacheChannel_ = std::move(next->cacheChannel);
      cacheTime_ = std::move(next->cacheTime);
      cacheLen_ = std::move(next->cacheLen);
      melCache_ = std::move(next->newMelCache);
    }
    // Raised only after decoding, because appendTokenTiming adds it to each frame index. After a
    // first chunk of 14 frames, frame 2 of the second counts as frame 16.
    absoluteFrameBase_ += frames;
    processedChunks_ += 1;
  } catch (...) {
    // Undoes what was changed directly in the members along the way. When the encoder or the frame
    // loop throws, the decoder state and cache arrays are still the old ones, as their new values
    // were only in locals.
    Lock state(stateMutex_);
    accumulatedTokenIds_.resize(idsBefore);
    accumulatedTokenTimings_.resize(timingsBefore);
    firstDetectedLanguage_ = languageBefore;
    // observe() has moved the match state with every emitted token, so it has to go back along
    // with the ids.
    if (vocabularyBias_ && biasBefore) vocabularyBias_->restoreMatchState(*biasBefore);
    chunkCount_ = chunkCountBefore;
    vadConsecutiveLowChunks_ = lowChunksBefore;
    specWindowsTotal_ = windowsBefore[0];
    specWindowsAllBlank_ = windowsBefore[1];
    specWindowsHitNonBlank_ = windowsBefore[2];
    prefetchedEncoded_ = prefetchedEncodedBefore;
    prefetchedEncoderProj_ = prefetchedProjBefore;
    throw;
  }
}

// Returns a copy taken under the lock, so a later change to partialCallback_ does not affect the
// caller, which must not rely on the lock still being held.
StreamingNemotronMultilingualAsrManager::PartialCallback StreamingNemotronMultilingualAsrManager::partialCallback()
    const {
  Lock state(stateMutex_);
  return partialCallback_;
}

}  // namespace sonarelle
