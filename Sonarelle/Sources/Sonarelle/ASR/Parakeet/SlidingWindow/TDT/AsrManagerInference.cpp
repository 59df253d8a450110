// The inference pipeline of AsrManager: one pass from samples through the front end and the TDT
// decoder, and the empty-decode recovery around it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "Concurrency/SuspensionGuard.h"
#include "Concurrency/Task.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/ASRConstants.h"
#include "Shared/MLArrayCache.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using platform::MLFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::SuspensionGuard;

constexpr int kMinimumRecoverySamples = 32000;   // 2 s
constexpr float kMinimumRecoveryRms = 0.003f;    // compared in double precision
constexpr int kTrimmedTailSamples = 3200;        // 0.2 s
constexpr int kTrimmedLengthFloor = 32000;       // samples
constexpr std::size_t kMinimumCredibleTokens = 2;
constexpr float kMinimumCredibleConfidence = 0.7f;
constexpr double kRecoveryLogSampleRate = 16000;

// Rounds up, so a partly filled last frame still counts: with 1,280 samples per frame, 32,000
// samples give 25 frames and 32,001 give 26. The sum is taken in `long long` so that lengths near
// the top of `int` don't overflow.
int encoderFramesOf(long long samples) {
  return static_cast<int>((samples + ASRConstants::samplesPerEncoderFrame - 1) /
                          ASRConstants::samplesPerEncoderFrame);
}

// floor(max(actual − 3,200, 32,000) ÷ 1,280) × 1,280.
int trimmedLength(int actualLength) {
  // For 50,000 samples the cut is 46,800, which rounds down to 36 frames, or 46,080. For 33,000
  // the floor of 32,000 wins, and as that is exactly 25 frames the result never falls below it. An
  // input under 32,000 therefore comes out longer than it went in.
  const int cut = std::max(actualLength - kTrimmedTailSamples, kTrimmedLengthFloor);
  return cut / ASRConstants::samplesPerEncoderFrame * ASRConstants::samplesPerEncoderFrame;
}

// Suppressed tokens count as output here, so a decode that produced nothing else is not treated as
// empty and starts no recovery.
bool holdsNoToken(const TdtHypothesis& hypothesis) {
  return hypothesis.ySequence.empty() && hypothesis.suppressedTokens.empty();
}

std::string versionCaseName(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2: return "v2";
    case AsrModelVersion::v3: return "v3";
    case AsrModelVersion::redux: return "redux";
    case AsrModelVersion::ultra: return "ultra";
    case AsrModelVersion::tamsic2: return "tamsic2";
    case AsrModelVersion::tamsic25: return "tamsic25";
    case AsrModelVersion::velm3: return "velm3";
    case AsrModelVersion::velm3Clean: return "velm3Clean";
    case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
    case AsrModelVersion::tdtJa: return "tdtJa";
  }
  return "unknown";
}

// Element 0 of an output array as an integer (NaN as 0, beyond the range of int clamped); none
// when the provider lacks it.
std::optional<int> firstElement(const MLFeatureProvider& provider, const std::string& name) {
  const auto array = multiArrayFeature(provider, name);
  if (!array || array->count() < 1) return std::nullopt;
  const double value = std::as_const(*array)[0];
  // Tested before the clamp because comparisons with NaN are false: it would pass through
  // `std::clamp`, and converting it to `int` is undefined.
  if (std::isnan(value)) return 0;
  return static_cast<int>(std::clamp<double>(value, std::numeric_limits<int>::min(),
                                             std::numeric_limits<int>::max()));
}

std::string sortedNames(const MLFeatureProvider& provider) {
  std::string text;
  for (const std::string& name : provider.featureNames()) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Copies a provider's features into a map so that the mel helpers can replace one entry and carry
// the rest over. A name without a value is left out.
std::map<std::string, MLFeatureValue> featuresOf(const MLFeatureProvider& provider) {
  std::map<std::string, MLFeatureValue> features;
  for (const std::string& name : provider.featureNames()) {
    if (auto value = provider.featureValue(name)) features.emplace(name, *value);
  }
  return features;
}

// Narrows a size to `int`, throwing instead of wrapping. The limit is that of int32 because the
// sample count is also written into the int32 `audio_length` array.
int checkedLength(std::size_t length, const char* what) {
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw ASRError::processingFailed(std::string(what) + " exceeds the supported range");
  }
  return static_cast<int>(length);
}

}  // namespace

// The order matters: `executeInference` tries the entries from first to last and keeps the first
// credible result, so single changes come before combinations. The empty policy is absent because
// the first pass has already run with it. An empty decode can cost five more passes.
const std::vector<InferenceLengthPolicy>& AsrManager::emptyDecodeRecoveryPolicies() {
  static const std::vector<InferenceLengthPolicy> policies{
      {InferenceLengthPolicy::encoderFull},
      {InferenceLengthPolicy::preprocessorFull},
      {InferenceLengthPolicy::trimmedTail},
      {InferenceLengthPolicy::encoderFull, InferenceLengthPolicy::trimmedTail},
      {InferenceLengthPolicy::preprocessorFull, InferenceLengthPolicy::trimmedTail}};
  return policies;
}

// ---- Recovery ----

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& samples, std::optional<int> originalLength,
    std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
    std::optional<Language> language, std::optional<int> emitTokensAfterGlobalFrame,
    std::optional<int> initialTimeIndexOverride) {
  // Taken once for the whole call, retries included. The steps below suspend it around model calls
  // and cache access, so other callers can change the manager's members in between.
  Lock lock(mutex_);
  return executeInference(lock, samples,
                          PassArguments{originalLength, actualAudioFrames, contextFrameAdjustment,
                                        isLastChunk, globalFrameOffset, language,
                                        emitTokensAfterGlobalFrame, initialTimeIndexOverride},
                          decoderState);
}

// Runs the ordinary pass and, if it yields no token for audio that is long and loud enough,
// repeats it under each recovery policy. The caller's decoder state ends up matching whichever
// result is returned.
AsrManager::InferenceResult AsrManager::executeInference(Lock& lock,
                                                         const std::vector<float>& samples,
                                                         const PassArguments& arguments,
                                                         TdtDecoderState& decoderState) {
  // The argument of `value_or` is evaluated even when `originalLength` is set, so an oversized
  // buffer throws here in either case, and later casts of `samples.size()` to `int` stay in range.
  const int actualLength =
      arguments.originalLength.value_or(checkedLength(samples.size(), "Sample count"));
  // Decided before the first pass because the snapshot has to be taken before the decoder changes
  // the state. The model checks come first, so other model versions skip the scan over the
  // samples.
  const bool armed = asrModels_ && asrModels_->version.isV3Family() &&
                     shouldRecoverEmptyDecode(samples, actualLength);
  std::optional<TdtDecoderState> snapshot;
  if (armed) snapshot = TdtDecoderState::deepCopy(decoderState);

  InferenceResult first = runInference(lock, samples, arguments, {}, decoderState);
  if (!armed || !holdsNoToken(first.hypothesis)) return first;

  for (const InferenceLengthPolicy policy : emptyDecodeRecoveryPolicies()) {
    // Each retry starts from a new copy of the state as it was before the first pass. Sharing one
    // copy would let a rejected attempt influence the next.
    TdtDecoderState retryState = TdtDecoderState::deepCopy(*snapshot);
    InferenceResult retry = runInference(lock, samples, arguments, policy, retryState);
    if (!recoveryIsCredible(retry.hypothesis)) continue;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", actualLength / kRecoveryLogSampleRate);
    logger_.info(std::string("Empty decode of ") + seconds +
                 " s of speech recovered with the " + policy.description() +
                 " length policy (#909): " + std::to_string(retry.hypothesis.ySequence.size()) +
                 " tokens");
    // Only an accepted retry replaces the caller's state, so the next decode continues from the
    // tokens actually returned. Rejected retries leave it untouched.
    decoderState = retryState;
    return retry;
  }
  // No retry was credible. The empty result goes back together with the state that the first pass
  // left in `decoderState`.
  return first;
}

// Recovery is worth its extra passes only for at least 2 s of audio with an RMS of 0.003 or more.
// For 32,000 samples that means a sum of squares of about 0.288.
bool AsrManager::shouldRecoverEmptyDecode(const std::vector<float>& samples, int actualLength) {
  // Only samples inside both the buffer and the declared length are measured, so padding after the
  // speech doesn't lower the RMS. The length check that follows also rules out a division by zero.
  const long long m = std::min<long long>(static_cast<long long>(samples.size()), actualLength);
  if (m < kMinimumRecoverySamples) return false;
  double sumOfSquares = 0;
  for (long long i = 0; i < m; ++i) {
    const double sample = samples[static_cast<std::size_t>(i)];
    sumOfSquares += sample * sample;
  }
  return std::sqrt(sumOfSquares / static_cast<double>(m)) >=
         static_cast<double>(kMinimumRecoveryRms);
}

// Needs two or more emitted tokens and a mean confidence of at least 0.7. Confidences of 0.9 and
// 0.6 average 0.75 and pass, 0.8 and 0.5 average 0.65 and fail, and a single token fails at any
// confidence. Suppressed tokens don't count towards the two.
bool AsrManager::recoveryIsCredible(const TdtHypothesis& hypothesis) {
  const auto& confidences = hypothesis.tokenConfidences;
  if (hypothesis.ySequence.size() < kMinimumCredibleTokens || confidences.empty()) return false;
  const float sum = std::accumulate(confidences.begin(), confidences.end(), 0.0f);
  return sum / static_cast<float>(confidences.size()) >= kMinimumCredibleConfidence;
}

// ---- One pass ----

AsrManager::InferenceResult AsrManager::runInference(Lock& lock, const std::vector<float>& samples,
                                                     const PassArguments& arguments,
                                                     InferenceLengthPolicy lengthPolicy,
                                                     TdtDecoderState& decoderState) {
  int actualLength =
      arguments.originalLength.value_or(checkedLength(samples.size(), "Sample count"));
  std::vector<float> trimmedSamples;
  // Points at the caller's samples unless the tail has to be silenced, so an ordinary pass makes
  // no extra copy of the audio here.
  const std::vector<float>* passSamples = &samples;
  if (lengthPolicy.contains(InferenceLengthPolicy::trimmedTail)) {
    const int trimmed = trimmedLength(actualLength);
    const int count = static_cast<int>(samples.size());
    if (trimmed < count) {
      trimmedSamples = samples;
      // Zeroes the samples from the trimmed length to the end of the declared audio, keeping the
      // buffer size and thus the input shape. With 64,000 samples of which 50,000 are declared,
      // indices 46,080 to 49,999 become zero. The `std::max` below keeps the range from running
      // backwards when the floor lifts the trimmed length above the declared one.
      const int end = std::min(actualLength, count);
      std::fill(trimmedSamples.begin() + trimmed, trimmedSamples.begin() + std::max(trimmed, end),
                0.0f);
      passSamples = &trimmedSamples;
    }
    // The shorter length applies even when nothing was zeroed: it feeds both the declared audio
    // length and the number of frames to decode.
    actualLength = trimmed;
  }
  // No value makes `preparePreprocessorInputLocked` declare the whole buffer. Combined with
  // `trimmedTail`, the front end is told the full length while decoding still stops at the trimmed
  // one.
  const std::optional<int> declaredLength =
      lengthPolicy.contains(InferenceLengthPolicy::preprocessorFull)
          ? std::nullopt
          : std::optional<int>(actualLength);
  const auto input = preparePreprocessorInputLocked(lock, *passSamples, declaredLength);
  // Kept so that the array can go back to the cache once the pass is over. It must not go back
  // earlier, since the encoder input may still refer to it through the original input. Both the
  // normal and the throwing path return it.
  const auto signal = multiArrayFeature(*input, "audio_signal");
  try {
    InferenceResult result = runPass(lock, input, actualLength, arguments, lengthPolicy, decoderState);
    giveBackSignal(lock, signal);
    return result;
  } catch (...) {
    giveBackSignal(lock, signal);
    throw;
  }
}

// Expects the lock to be held and suspends it while the shared cache is called. A missing signal
// is ignored.
void AsrManager::giveBackSignal(Lock& lock, std::shared_ptr<MLMultiArray> signal) {
  if (!signal) return;
  SuspensionGuard suspended(lock);
  sharedMLArrayCache().returnArray(std::move(signal));
}

// Runs preprocessor, encoder and decoder in turn, with the lock suspended during each model call.
// Members can change during those gaps, so models are copied to locals before use and presence
// checks are repeated after the lock is regained.
AsrManager::InferenceResult AsrManager::runPass(Lock& lock,
                                                const std::shared_ptr<MLFeatureProvider>& input,
                                                int actualLength, const PassArguments& arguments,
                                                InferenceLengthPolicy lengthPolicy,
                                                TdtDecoderState& decoderState) {
  const auto preprocessor = preprocessorModel_;
  if (!preprocessor) throw ASRError(ASRError::Kind::notInitialized);
  platform::Task::checkCancellation();
  const auto options = predictionOptionsLocked();
  std::shared_ptr<MLFeatureProvider> preprocessed;
  {
    SuspensionGuard suspended(lock);
    preprocessed = compatPrediction(*preprocessor, *input, *options);
  }

  // Dropped meanwhile (cleanup): without this the missing encoder would pass for a fused front
  // end and the pass would fail on the mel as "Invalid encoder output".
  if (!asrModels_) throw ASRError(ASRError::Kind::notInitialized);
  // Without a separate encoder model the preprocessor's output is taken as the encoder output,
  // which is how a fused front end is handled.
  std::shared_ptr<MLFeatureProvider> encoded = preprocessed;
  if (const auto fullEncoder = encoderModel_) {
    const std::optional<int> melLength = firstElement(*preprocessed, "mel_length");
    std::shared_ptr<platform::MLModel> encoder = fullEncoder;
    std::optional<int> ladderFrames;
    // Takes the first function whose frame count holds the mel, so the ladder must be in ascending
    // order for this to be the smallest fit. With steps of 300, 600 and 1,500 frames, a length of
    // 450 selects 600. If none fits, or `mel_length` is absent, the full encoder is used.
    for (const EncoderLadderFunction& function : encoderLadder_) {
      if (melLength && function.melFrames >= *melLength) {
        encoder = function.model;
        ladderFrames = function.melFrames;
        break;
      }
    }
    auto encoderInput = prepareEncoderInput(*encoder, preprocessed, input);
    // Slicing has to precede `declaringFullMelLength`, which reads the length from the mel's
    // shape. A mel of 1,500 frames cut to 600 must then declare 600, not 1,500.
    if (ladderFrames) encoderInput = slicingMel(encoderInput, *ladderFrames);
    if (lengthPolicy.contains(InferenceLengthPolicy::encoderFull)) {
      encoderInput = declaringFullMelLength(encoderInput);
    }
    platform::Task::checkCancellation();
    SuspensionGuard suspended(lock);
    encoded = compatPrediction(*encoder, *encoderInput, *options);
  }

  const auto encoderOutput = multiArrayFeature(*encoded, "encoder");
  if (!encoderOutput) throw ASRError::processingFailed("Invalid encoder output");
  const std::optional<int> encoderLength = firstElement(*encoded, "encoder_length");
  if (!encoderLength) throw ASRError::processingFailed("Invalid encoder output length");
  const int encoderSequenceLength = *encoderLength;

  int framesToDecode = 0;
  // The caller's `actualAudioFrames` describes the untrimmed audio, so a trimmed pass ignores it
  // and derives the count from the shortened length: 46,080 samples give 36 frames.
  if (lengthPolicy.contains(InferenceLengthPolicy::trimmedTail)) {
    framesToDecode = encoderFramesOf(actualLength);
  } else {
    framesToDecode = arguments.actualAudioFrames.value_or(encoderFramesOf(actualLength));
  }

  // Checked again because the lock was suspended during the predictions and the models may have
  // been dropped since.
  if (!asrModels_ || !decoderModel_ || !jointModel_) throw ASRError(ASRError::Kind::notInitialized);
  const AsrModelVersion version = asrModels_->version;
  // Works on a copy, so the blank id and encoder size of the loaded version override the
  // configured values for this decode only and `config_` keeps its own.
  ASRConfig decoderConfig = config_;
  if (decoderConfig.tdtConfig().blankId != version.blankId()) {
    TdtConfig tdtConfig = decoderConfig.tdtConfig();
    tdtConfig.blankId = version.blankId();
    decoderConfig = decoderConfig.withTdtConfig(std::move(tdtConfig));
  }
  if (decoderConfig.encoderHiddenSize() != version.encoderHiddenSize()) {
    decoderConfig = decoderConfig.withEncoderHiddenSize(version.encoderHiddenSize());
  }

  TdtDecoderV3::DecodeOptions decodeOptions{
      .contextFrameAdjustment = arguments.contextFrameAdjustment,
      .isLastChunk = arguments.isLastChunk,
      .globalFrameOffset = arguments.globalFrameOffset,
      .emitTokensAfterGlobalFrame = arguments.emitTokensAfterGlobalFrame,
      .initialTimeIndexOverride = arguments.initialTimeIndexOverride};
  // Held for the decode, which runs without the lock.
  const std::shared_ptr<const Vocabulary> vocabulary = vocabulary_;
  const std::shared_ptr<const std::set<int>> punctuation = punctuationTokenIds_;
  // `decodeOptions` holds raw pointers into the set and the vocabulary, so the shared pointers
  // above must stay in scope until the decode returns.
  decodeOptions.punctuationTokenIds = punctuation.get();
  // Only the v3 family receives the language hint and the vocabulary. tdtJa keeps the config as it
  // is, every other version has it adapted for V2, and both drop the hint with a debug message.
  // All of them go through the same `TdtDecoderV3` below.
  if (version.isV3Family()) {
    decodeOptions.language = arguments.language;
    decodeOptions.vocabulary = vocabulary.get();
  } else if (version == AsrModelVersion::tdtJa) {
    if (arguments.language) {
      logger_.debug(
          "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
          "Latin/Cyrillic only; Japanese output is always kept.");
    }
  } else {
    decoderConfig = TdtDecoderV2::adaptConfigForV2(decoderConfig);
    if (arguments.language) {
      logger_.debug(
          "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded "
          "model is " +
          versionCaseName(version) + ".");
    }
  }

  const TdtDecoderV3 decoder{AppLogger("TDT"), decoderConfig,
                             TdtModelInference{AsrModels::optimizedPredictionOptions()}};
  const auto decoderModel = decoderModel_;
  const auto jointModel = jointModel_;
  // Declared after the model copies, which are made under the lock. It lasts until the function
  // exits, so `runInference` holds the lock again when it gives the signal back.
  SuspensionGuard suspended(lock);
  TdtHypothesis hypothesis =
      decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, framesToDecode,
                                *decoderModel, *jointModel, decoderState, decodeOptions);
  return {std::move(hypothesis), encoderSequenceLength};
}

// ---- Inputs ----

std::shared_ptr<MLFeatureProvider> AsrManager::preparePreprocessorInput(
    const std::vector<float>& samples, std::optional<int> actualLength) {
  Lock lock(mutex_);
  return preparePreprocessorInputLocked(lock, samples, actualLength);
}

std::shared_ptr<MLFeatureProvider> AsrManager::preparePreprocessorInputLocked(
    Lock& lock, const std::vector<float>& samples, std::optional<int> actualLength) {
  const int count = checkedLength(samples.size(), "Sample count");
  std::shared_ptr<MLMultiArray> signal;
  {
    // The cache is called with the lock suspended; the block ends the suspension before the array
    // is filled.
    SuspensionGuard suspended(lock);
    signal = sharedMLArrayCache().getArray({1, count}, MLMultiArrayDataType::float32);
  }
  // One row: its elements are contiguous whatever the row stride.
  std::copy(samples.begin(), samples.end(), static_cast<float*>(signal->dataPointer()));
  std::shared_ptr<MLMultiArray> length;
  // The signal is already out of the cache here, so a failed allocation of the length array must
  // return it before the error goes on.
  try {
    length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  } catch (...) {
    giveBackSignal(lock, signal);
    throw;
  }
  // A missing length declares every sample as audio. `checkedLength` above has already ensured
  // that the count fits the array's int32 element.
  static_cast<std::int32_t*>(length->dataPointer())[0] = actualLength.value_or(count);
  return createFeatureProvider({{"audio_signal", signal}, {"audio_length", length}});
}

std::shared_ptr<MLFeatureProvider> AsrManager::createFeatureProvider(
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& features) {
  std::map<std::string, MLFeatureValue> dictionary;
  // If a name occurs twice, the later array replaces the earlier one.
  for (const auto& [name, array] : features) dictionary.insert_or_assign(name, MLFeatureValue(array));
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(dictionary));
}

// Gathers what the encoder declares as its inputs, looking first in the preprocessor's output and
// then in the original audio input. An input found in neither is an error that lists the names on
// both sides.
std::shared_ptr<MLFeatureProvider> AsrManager::prepareEncoderInput(
    const platform::MLModel& encoder, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
    const std::shared_ptr<MLFeatureProvider>& originalInput) {
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  const std::set<std::string> provided = preprocessorOutput->featureNames();
  const bool complete = std::all_of(inputs.begin(), inputs.end(),
                                    [&](const auto& input) { return provided.count(input.first); });
  // When nothing is missing the preprocessor's output is passed on as it is, including features
  // the encoder doesn't ask for. The dictionary built below holds the declared inputs only.
  if (complete) return preprocessorOutput;
  std::map<std::string, MLFeatureValue> dictionary;
  for (const auto& [name, description] : inputs) {
    std::optional<MLFeatureValue> value = preprocessorOutput->featureValue(name);
    if (!value) value = originalInput->featureValue(name);
    if (!value) {
      throw ASRError::processingFailed("Missing required encoder input: " + name +
                                       ". Available inputs: " + sortedNames(*preprocessorOutput) +
                                       ", fallback inputs: " + sortedNames(*originalInput));
    }
    dictionary.emplace(name, *value);
  }
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(dictionary));
}

// ---- Mel helpers ----

std::shared_ptr<MLFeatureProvider> AsrManager::slicingMel(
    const std::shared_ptr<MLFeatureProvider>& provider, int frames) {
  const auto mel = multiArrayFeature(*provider, "mel");
  // A provider without a three-dimensional mel, or whose mel already has the wanted frame count,
  // is returned unchanged.
  if (!mel || mel->shape().size() != 3 || mel->shape()[2] == frames) return provider;
  const std::vector<int>& shape = mel->shape();
  // Slicing only shortens: it keeps the leading frames and never pads. The copy below handles a
  // single float32 batch, so anything else is refused before memory is touched.
  if (shape[0] != 1 || shape[2] < frames || frames < 0 ||
      mel->dataType() != MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Cannot slice mel " + bracketedShape(shape) + " of type " +
                                     std::to_string(platform::rawValue(mel->dataType())) + " to " +
                                     std::to_string(frames) + " frames");
  }
  const ModelOutputReader reader(*mel, 3);
  // An empty dimension is let through because at this point it can only mean zero bins, for which
  // the copy loop does nothing.
  if (!reader.readable() && reader.fault() != ModelOutputReader::Fault::emptyDimension) {
    throw ASRError::processingFailed(reader.refusal("mel"));
  }
  const int bins = shape[1];
  auto sliced = MLMultiArray::make({1, bins, frames}, MLMultiArrayDataType::float32);
  const auto* source = static_cast<const float*>(mel->dataPointer());
  auto* destination = static_cast<float*>(sliced->dataPointer());
  // Strides are counted in elements, and source rows may be wider than their frames, while output
  // rows are packed. With a bin stride of 1,504 and 600 frames, bin 2 is read from offset 3,008
  // and written at offset 1,200.
  const int binStride = mel->strides()[1];
  const int frameStride = mel->strides()[2];
  for (int bin = 0; bin < bins; ++bin) {
    const float* row = source + static_cast<std::ptrdiff_t>(bin) * binStride;
    float* out = destination + static_cast<std::ptrdiff_t>(bin) * frames;
    // Neighbouring frames are adjacent in memory only at stride 1, so only then can a row be
    // copied as one block. Other strides are gathered element by element.
    if (frameStride == 1) {
      std::memcpy(out, row, static_cast<std::size_t>(frames) * sizeof(float));
      continue;
    }
    for (int t = 0; t < frames; ++t) out[t] = row[static_cast<std::ptrdiff_t>(t) * frameStride];
  }
  // The new provider swaps in the sliced mel and keeps the other features, `mel_length` among
  // them. The provider passed in is not modified.
  auto features = featuresOf(*provider);
  features.insert_or_assign("mel", MLFeatureValue(sliced));
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(features));
}

// Makes `mel_length` equal to the mel's whole frame dimension, so padding frames are declared as
// content too. If the mel or its length is missing or has an unexpected shape, the provider is
// returned unchanged.
std::shared_ptr<MLFeatureProvider> AsrManager::declaringFullMelLength(
    const std::shared_ptr<MLFeatureProvider>& provider) {
  const auto mel = multiArrayFeature(*provider, "mel");
  const auto melLength = multiArrayFeature(*provider, "mel_length");
  if (!mel || mel->shape().size() != 3 || !melLength || melLength->count() < 1) return provider;
  // A new array of the same shape and type is filled instead of the existing one, which still
  // belongs to the preprocessor's output. Only element 0 is set.
  auto full = MLMultiArray::make(melLength->shape(), melLength->dataType());
  (*full)[0] = mel->shape()[2];
  auto features = featuresOf(*provider);
  features.insert_or_assign("mel_length", MLFeatureValue(full));
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(features));
}

// Pads with zeros up to a whole encoder frame and reports the padded length as the audio length.
// With 1,280 samples per frame, 20,000 samples become 16 frames, or 20,480 samples, 480 of them
// silent.
AsrManager::AlignedAudio AsrManager::frameAlignedAudio(std::vector<float> samples,
                                                       bool allowAlignment) {
  const long long count = static_cast<long long>(samples.size());
  if (allowAlignment) {
    const long long frame = ASRConstants::samplesPerEncoderFrame;
    const long long aligned = (count + frame - 1) / frame * frame;
    // Audio that is already aligned, or empty, needs no padding, and audio whose padded length
    // would exceed the model's maximum keeps its own length.
    if (aligned > count && aligned <= ASRConstants::maxModelSamples) {
      samples.resize(static_cast<std::size_t>(aligned), 0.0f);
      return {std::move(samples), static_cast<int>(aligned)};
    }
  }
  // Only the reported length is capped at the range of `int`; the samples themselves are passed
  // back whole.
  const int length = static_cast<int>(std::min<long long>(count, std::numeric_limits<int>::max()));
  return {std::move(samples), length};
}

}  // namespace sonarelle
