/*
 * Cuts audio into windows, runs each through mel features, the encoder and the greedy decoder, and
 * turns the resulting token ids into text. transcribe and transcribeLong take the mutex and pass
 * the lock down by reference, so the steps below them can release it while a model predicts.
 * transcribeWindow does the work for both: it pads the features to the encoder's fixed size, then
 * hands the hidden states and their valid frame count to decodeCacheExternal. The long path merges
 * ids window by window and makes text once, after the last window. Results stay in locals, so
 * interleaved calls share just the front end and the lock.
 */
#include "ASR/Cohere/CoherePipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "ASR/Cohere/CohereAsrError.h"
#include "ASR/Shared/TokenStreamJoin.h"
#include "Concurrency/Clock.h"
#include "Concurrency/SuspensionGuard.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/Precondition.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"

namespace sonarelle {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr int kMelFrames = 3500;      // mel frames the encoder takes
constexpr int kEncoderFrames = 438;   // encoder frames of a full 3,500-frame input
constexpr int kWindowSamples = CohereAsrConfig::maxSamples;
// The hop must stay below the window length: the 560,000 − 480,000 = 80,000 samples two windows
// share are what gives their token streams a common run to join at.
constexpr int kHopSamples =
    static_cast<int>(CohereAsrConfig::chunkHopSeconds) * CohereAsrConfig::sampleRate;
constexpr int kMergeWindowTokens = 48;
// With 4, streams ending 5 6 7 8 9 and starting 6 7 8 9 10 share a run of four and become 5 6 7 8
// 9 10. A shared run of three counts as chance, and both copies stay.
constexpr int kMinimumMergeRun = 4;
constexpr int kPromptLength = static_cast<int>(CohereAsrConfig::Language::promptLength);

double secondsSince(platform::Clock::Instant start) {
  return std::chrono::duration<double>(platform::Clock::processDefault()->now() - start).count();
}

// The ids a window may generate: every cache slot after the nine prompt steps whose choices are
// not kept, capped by the caller's limit (below 0: none).
int tokenBudget(int cacheLength, std::optional<int> maxNewTokens) {
  // The last prompt step already yields the first kept id, hence the + 1: ten prompt ids and 108
  // slots leave 99. A cache shorter than the prompt gives 0, not a negative budget.
  const int budget = std::max(0, cacheLength - kPromptLength + 1);
  if (!maxNewTokens) return budget;
  if (*maxNewTokens < 0) return 0;
  return std::min(*maxNewTokens, budget);
}

}  // namespace

const AppLogger& CoherePipeline::logger() {
  static const AppLogger log("CoherePipeline");
  return log;
}

CoherePipeline::CoherePipeline(std::unique_ptr<CohereMelSpectrogram> mel)
    : melExtractor_(std::move(mel)) {
  // Later calls dereference the front end without a check, so null has to be stopped here.
  platform::precondition(melExtractor_ != nullptr, "CoherePipeline needs a mel front end");
}

CoherePipeline::~CoherePipeline() = default;

// Scales mel frames to encoder frames, rounding up so that a partly filled last frame still
// counts: 1,000 of 3,500 mel frames give 1,000 · 438 / 3,500 = 125.1, so 126.
int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames,
                                       int encoderFrames) {
  const double scaled = std::ceil(static_cast<double>(featureLength) *
                                  static_cast<double>(encoderFrames) / static_cast<double>(melFrames));
  // std::min keeps encoderSeqLen when `scaled` is NaN (a zero mel frame count).
  const double capped = std::min(static_cast<double>(encoderSeqLen), scaled);
  // Capping before the cast keeps the value within int. The lower bound leaves the decoder at
  // least one frame to attend to, even for a feature length of 0.
  return std::max(1, static_cast<int>(capped));
}

std::vector<int> CoherePipeline::mergeTokenStreams(const std::vector<int>& prefix,
                                                   const std::vector<int>& suffix,
                                                   int windowTokens, int minMatch) {
  return TokenStreamJoin::merge(prefix, suffix, windowTokens, minMatch,
                                TokenStreamJoin::Rule::runKeptOnce);
}

// Expects at least numMelBins rows, which transcribeWindow checks first, since the copy loop
// indexes them unchecked.
std::pair<std::shared_ptr<MLMultiArray>, int> CoherePipeline::runEncoder(
    const std::vector<std::vector<float>>& paddedMel, int featureLength, platform::MLModel& encoder,
    Lock& lock) {
  const int rows = CohereAsrConfig::numMelBins;
  std::shared_ptr<MLMultiArray> features = MLMultiArray::make({1, rows, kMelFrames}, MLMultiArrayDataType::float32);
  auto* destination = static_cast<float*>(features->dataPointer());
  for (int m = 0; m < rows; ++m) {
    const std::vector<float>& row = paddedMel[static_cast<std::size_t>(m)];
    const std::size_t count = std::min(row.size(), static_cast<std::size_t>(kMelFrames));
    // Rows lie back to back, so row m starts at m · 3,500. padOrTruncate has already made each row
    // that long, so the copy fills the whole array; the min above guards against writing into the
    // next row.
    std::memcpy(destination + static_cast<std::size_t>(m) * kMelFrames, row.data(), count * sizeof(float));
  }
  std::shared_ptr<MLMultiArray> length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(length->dataPointer())[0] = featureLength;

  const platform::MLDictionaryFeatureProvider input({
      {"input_features", platform::MLFeatureValue(features)},
      {"feature_length", platform::MLFeatureValue(length)},
  });
  std::shared_ptr<platform::MLFeatureProvider> output;
  {
    // The block ends the guard's life, and with it the unlocked stretch, straight after the
    // prediction. The output is declared outside so that it outlives the block.
    platform::SuspensionGuard suspended(lock);
    output = encoder.predictionAsync(input);
  }
  const std::optional<platform::MLFeatureValue> value = output->featureValue("hidden_states");
  std::shared_ptr<MLMultiArray> hidden = value ? value->multiArrayValue() : nullptr;
  // A missing output and one that is not an array both end up as null here.
  if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
  const std::size_t rank = hidden->shape().size();
  if (rank < 2) {
    throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has rank " + std::to_string(rank));
  }
  // Dimension 1 is the encoder's sequence length, readable only because the rank check came first.
  const int frames = encoderValidFrames(featureLength, hidden->shape()[1], kMelFrames, kEncoderFrames);
  return {std::move(hidden), frames};
}

CoherePipeline::WindowResult CoherePipeline::transcribeWindow(
    std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
    std::optional<int> maxNewTokens, float repetitionPenalty, int noRepeatNgram, Lock& lock) {
  platform::precondition(models.encoder && models.decoder, "CoherePipeline: LoadedModels without models");
  // Runs with the lock held: the front end's FFT scratch memory is shared by all calls on this
  // pipeline and must not be used by two at once.
  CohereMelSpectrogram::Output spectrogram = melExtractor_->compute(audio);
  CohereMelSpectrogram::PaddedFeatures padded =
      CohereMelSpectrogram::padOrTruncate(std::move(spectrogram.mel), spectrogram.validFrames, kMelFrames);
  // A front end of another configuration is the caller's mistake; say so before any model runs.
  if (padded.mel.size() < static_cast<std::size_t>(CohereAsrConfig::numMelBins)) {
    throw CohereAsrError::invalidInput("mel front end gives " + std::to_string(padded.mel.size()) +
                                       " rows; the encoder takes " +
                                       std::to_string(CohereAsrConfig::numMelBins));
  }
  // Even empty audio yields one zero frame, so the row check cannot catch it. Without this test
  // encoderValidFrames would raise 0 to 1 and the decoder would run on padding.
  if (padded.featureLength < 1) {
    throw CohereAsrError::invalidInput("Audio too short to extract mel features");
  }

  WindowResult window;
  const platform::Clock::Instant encoderStart = platform::Clock::processDefault()->now();
  auto [hidden, validFrames] = runEncoder(padded.mel, padded.featureLength, *models.encoder, lock);
  window.encoderSeconds = secondsSince(encoderStart);

  const int budget = tokenBudget(models.cacheLength, maxNewTokens);
  const platform::Clock::Instant decoderStart = platform::Clock::processDefault()->now();
  window.decoded = decodeCacheExternal(hidden, validFrames, language, budget, repetitionPenalty,
                                       noRepeatNgram, *models.decoder, models.cacheLength,
                                       models.cacheDataType,
                                       models.decoderVariant.usesStaticSelfMask(), lock);
  window.decoderSeconds = secondsSince(decoderStart);

  // Reaching the limit is not an error: the ids decoded so far are kept. The limit may be the
  // caller's own maxNewTokens rather than the cache's.
  if (window.decoded.hitLimit) {
    logger().warning("Window hit the " + std::to_string(budget) + "-token decode cap without EOS (" +
                     std::to_string(models.cacheLength) +
                     "-slot cache); trailing speech in this window was dropped.");
  }
  return window;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(
    std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
    std::optional<int> maxNewTokens, float repetitionPenalty, int noRepeatNgram) {
  Lock lock(mutex_);
  const platform::Clock::Instant start = platform::Clock::processDefault()->now();
  WindowResult window = transcribeWindow(audio, models, language, maxNewTokens, repetitionPenalty,
                                         noRepeatNgram, lock);
  TranscriptionResult result;
  // The text must be made before the ids are moved out on the next line.
  result.text = convertTokensToText(window.decoded.tokenIds, models.vocabulary);
  result.tokenIds = std::move(window.decoded.tokenIds);
  result.encoderSeconds = window.encoderSeconds;
  result.decoderSeconds = window.decoderSeconds;
  result.cappedWindows = window.decoded.hitLimit ? 1 : 0;
  result.totalSeconds = secondsSince(start);
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(
    std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
    std::optional<int> maxNewTokens, float repetitionPenalty, int noRepeatNgram) {
  // This hand-over has to come before the lock below, because transcribe takes the same
  // non-recursive mutex itself.
  if (audio.size() <= static_cast<std::size_t>(kWindowSamples)) {
    return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
  }
  Lock lock(mutex_);
  const platform::Clock::Instant start = platform::Clock::processDefault()->now();
  TranscriptionResult result;
  std::vector<int> merged;
  const std::size_t total = audio.size();
  std::size_t begin = 0;
  for (int index = 0;; ++index) {
    const std::size_t end = std::min(total, begin + kWindowSamples);
    WindowResult window = transcribeWindow(audio.subspan(begin, end - begin), models, language,
                                           maxNewTokens, repetitionPenalty, noRepeatNgram, lock);
    const DecodeOutput& decoded = window.decoded;
    logger().debug("Window " + std::to_string(index) + " [" +
                   std::to_string(begin / CohereAsrConfig::sampleRate) + "s, " +
                   std::to_string(end / CohereAsrConfig::sampleRate) + "s): " +
                   std::to_string(decoded.tokenIds.size()) + " tokens, encoder " +
                   platform::NumberFormatting::formatFixed(window.encoderSeconds, 2) + "s, decoder " +
                   platform::NumberFormatting::formatFixed(window.decoderSeconds, 2) + "s" +
                   (decoded.hitLimit ? ", hit cap" : ""));
    // Each window is decoded without knowledge of the others, so speech in the overlap appears in
    // both streams. In the first round the prefix is empty and the window's ids pass through
    // whole.
    merged = mergeTokenStreams(merged, decoded.tokenIds, kMergeWindowTokens, kMinimumMergeRun);
    result.encoderSeconds += window.encoderSeconds;
    result.decoderSeconds += window.decoderSeconds;
    if (decoded.hitLimit) ++result.cappedWindows;
    // Tested before advancing, so a further window starts only when over 560,000 samples remain
    // from this one's start. The last window therefore holds more than 80,000 samples and cannot
    // fail as too short. For 600,000 samples the windows are 0 to 560,000 and 480,000 to 600,000.
    if (begin + kWindowSamples >= total) break;
    begin += kHopSamples;
  }
  // Converting the merged stream, not each window, lets words and multi-byte characters that span
  // a join be decoded in one piece.
  result.text = convertTokensToText(merged, models.vocabulary);
  result.tokenIds = std::move(merged);
  result.totalSeconds = secondsSince(start);
  return result;
}

}  // namespace sonarelle
