/*
 * Turns a recording into text by cutting it into overlapping windows, decoding each one separately
 * and merging the tokens by absolute frame number. The public transcription calls and finish() all
 * meet in decode(), which runs decodedTokens() and then the tokenizer; timings, confidence and
 * rescoring are derived from that result. Two mutexes divide the state: one serialises the work on
 * the models, the other guards the audio buffer, transcript, callback, session and configuration.
 * Where both are needed, the processing lock is taken first and the state lock second, and new
 * code must keep that order to avoid a deadlock.
 */
#include "ASR/Parakeet/Unified/UnifiedAsrManager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "ASR/Parakeet/SlidingWindow/VocabularyBoostingRescoring.h"
#include "ASR/Parakeet/Unified/UnifiedModelLoading.h"
#include "Concurrency/Task.h"
#include "Foundation/UnicodeText.h"
#include "Shared/AudioSampleSource.h"
#include "Shared/StringUtils.h"

namespace sonarelle {

namespace {

// The merge only needs the recording's length; this source spares a copy of the samples.
class SpanSampleSource : public AudioSampleSource {
 public:
  explicit SpanSampleSource(std::span<const float> samples) : samples_(samples) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    // The requested range is clamped to the recording, so a request past the end copies fewer
    // samples than asked and leaves the rest of the destination untouched.
    const SampleSpan range = clampedSampleSpan(sampleCount(), offset, count);
    std::copy_n(samples_.begin() + range.start, range.count, destination);
  }

 private:
  // A view, not a copy: the caller's samples must outlive each object that holds this source.
  std::span<const float> samples_;
};

// The tokenizer keys its pieces by 64-bit id while the merge works with int. Ids outside the int
// range are dropped, because a plain cast could wrap one onto another token's id.
std::unordered_map<int, std::string> mergeVocabulary(const Tokenizer& tokenizer) {
  std::unordered_map<int, std::string> vocabulary;
  for (const auto& [id, piece] : tokenizer.vocabulary()) {
    if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max()) {
      vocabulary.emplace(static_cast<int>(id), piece);
    }
  }
  return vocabulary;
}

}  // namespace

UnifiedAsrManager::UnifiedAsrManager(std::shared_ptr<platform::MLModelConfiguration> configuration,
                                     const UnifiedConfig& config, UnifiedEncoderPrecision encoderPrecision)
    : audioConverter_(16000),
      config_(config),
      encoderPrecision_(encoderPrecision),
      layout_(config),
      mlConfiguration_(configuration ? std::move(configuration) : UnifiedModelLoading::defaultConfiguration()) {}

std::string UnifiedAsrManager::displayName() const { return config_.family().displayName() + " (offline 15s batch)"; }

std::shared_ptr<platform::MLModelConfiguration> UnifiedAsrManager::mlConfiguration() const {
  Lock state(stateMutex_);
  return mlConfiguration_;
}

void UnifiedAsrManager::setMlConfiguration(std::shared_ptr<platform::MLModelConfiguration> configuration) {
  Lock state(stateMutex_);
  mlConfiguration_ = std::move(configuration);
}

std::shared_ptr<SlidingWindowVocabularyRescoring> UnifiedAsrManager::vocabularyBoosting() const {
  Lock state(stateMutex_);
  return vocabularyBoosting_;
}

void UnifiedAsrManager::loadModels() { loadModels(std::nullopt, nullptr, {}); }

// The processing lock is not taken here, because the callback's loadModels(directory) takes it and
// a std::mutex cannot be locked twice by one thread. The configuration is stored first since that
// overload reads it back through mlConfiguration(); it stays stored even if the load then fails.
void UnifiedAsrManager::loadModels(const std::optional<std::filesystem::path>& baseDirectory,
                                   std::shared_ptr<platform::MLModelConfiguration> configuration,
                                   const DownloadProgressHandler& progressHandler) {
  if (configuration) setMlConfiguration(std::move(configuration));
  const std::string_view variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
  UnifiedModelSet::loadThroughHub(config_, config_.family().offlineEncoderFile(encoderPrecision_), variant,
                                  baseDirectory, progressHandler,
                                  [&](const std::filesystem::path& directory) { loadModels(directory); });
}

void UnifiedAsrManager::loadModels(const std::filesystem::path& directory) {
  Lock processing(processingMutex_);
  const UnifiedModelFamily& family = config_.family();
  logger_.info("Loading " + family.displayName() + " offline CoreML models from " + directory.string() + "...");
  // The sample count, 240,000 at 16 kHz, equals the length of the padded buffer that
  // transcribeWindow() builds, so the two expressions have to change together.
  models_.load(directory, family.offlineEncoderFile(encoderPrecision_), config_, encoderPrecision_,
               *mlConfiguration(), 15 * static_cast<std::int64_t>(config_.sampleRate()), logger_);
  logger_.info(family.displayName() + " offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::configureVocabularyBoosting(std::shared_ptr<SlidingWindowVocabularyRescoring> session) {
  // Waiting for the processing lock keeps a session from being swapped in the middle of a
  // transcription.
  Lock processing(processingMutex_);
  // Counted before the move below, which leaves `session` null. A null session is valid and
  // switches boosting off.
  const int terms = session ? session->termCount() : 0;
  {
    Lock state(stateMutex_);
    vocabularyBoosting_ = std::move(session);
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms");
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    const std::optional<VocabularyRescorer::Config>& config,
                                                    const VocabularyBoostingSession::Thresholds& thresholds) {
  // Built before the other form takes the processing lock: loading the session's tokenizer does
  // not hold up windows.
  configureVocabularyBoosting(std::make_shared<VocabularyBoostingRescoring>(
      vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig(), thresholds));
}

// Decodes samples [chunkStart, chunkEnd) on their own and returns tokens stamped for the whole
// recording. The range must lie inside `samples`; decodedTokens() ensures this by capping the end
// at the total.
TokenList UnifiedAsrManager::transcribeWindow(std::span<const float> samples, std::int64_t chunkStart,
                                              std::int64_t chunkEnd) {
  if (!models_.melFrontEnd || !models_.encoder || !models_.rnntDecoder) {
    throw ASRError(ASRError::Kind::notInitialized);
  }
  // The buffer has one fixed length and starts as silence, so a short last window is padded with
  // zeros. Even a full window of 239,360 samples leaves 640 zeros at 16 kHz and 1,280 samples a
  // frame; the unpadded length is passed to encode() beside it.
  std::vector<float> window(static_cast<std::size_t>(15 * static_cast<std::int64_t>(config_.sampleRate())), 0.0f);
  const std::int64_t count = std::min<std::int64_t>(chunkEnd - chunkStart, static_cast<std::int64_t>(window.size()));
  std::copy_n(samples.begin() + chunkStart, count, window.begin());
  const UnifiedModelSet::Encoded encoded = models_.encode(window, chunkEnd - chunkStart);
  // Windows overlap and are decoded independently, so decoder state from the previous window must
  // not leak into this one.
  models_.rnntDecoder->reset();
  // The reported length is held between zero and the size of the output's time axis, so the
  // decoder is not sent past the encoded frames.
  const std::int64_t valid = std::clamp<std::int64_t>(encoded.length, 0, encoded.encoder->shape()[2]);
  // Starts are multiples of a stride made of whole frames, so the division is exact: the second
  // window starts at sample 207,360, which is frame 162.
  const int offset = static_cast<int>(chunkStart / config_.frameSamples());
  TokenList tokens;
  for (const UnifiedRnntDecoder::Emission& emission :
       models_.rnntDecoder->decode(*encoded.encoder, 0, static_cast<int>(valid), offset)) {
    tokens.push_back({emission.token, emission.frame, emission.prob, 0});
  }
  return tokens;
}

// Runs the windows in time order and folds each into the tokens gathered so far. It dereferences
// the tokenizer unchecked, so decode() has to test it first. An empty recording has no window
// starts and runs no model.
TokenList UnifiedAsrManager::decodedTokens(std::span<const float> samples) {
  const auto source = std::make_shared<SpanSampleSource>(samples);
  const ChunkProcessor processor(source, 2.0, 1280, 0);
  const std::unordered_map<int, std::string> vocabulary = mergeVocabulary(*models_.tokenizer);
  const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
  const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
  const std::int64_t total = static_cast<std::int64_t>(samples.size());
  const std::int64_t windowSamples = layout_.windowSamples();
  const std::int64_t frame = config_.frameSamples();

  TokenList merged;
  std::optional<WindowFrames> previous;
  for (const std::int64_t start : layout_.chunkStarts(total)) {
    // Checked once per window, so a long recording need not be worked through to the end. An error
    // thrown here also passes through finish(), which then restores its buffer.
    platform::Task::checkCancellation();
    const std::int64_t end = std::min(total, start + windowSamples);
    const TokenList window = transcribeWindow(samples, start, end);
    const WindowFrames frames{static_cast<int>(start / frame), static_cast<int>(end / frame)};
    std::optional<ChunkProcessor::SeamWindows> seam;
    // A seam needs two neighbouring windows, so the first one has none. With the default geometry,
    // the first two full windows span frames 0 to 187 and 162 to 349, which share 25 frames, or 2
    // s.
    if (config_.seamTimingRealignment() && previous) seam = ChunkProcessor::SeamWindows{*previous, frames};
    // As long as earlier windows gave no tokens, for instance over leading silence, there is
    // nothing to merge with and the window is taken as it is.
    if (merged.empty()) {
      merged = window;
    } else {
      merged = processor.mergeChunks(std::move(merged), window, spliceSafe, caseVariants, seam);
    }
    // Updated even when a window yields no tokens, so the next seam still describes the window
    // directly before it.
    previous = frames;
  }
  // Several tokens can share a frame, and the stable sort keeps their merged order, on which the
  // text depends. tokenTimings() also relies on ascending timestamps when it clips ends.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const TokenTuple& a, const TokenTuple& b) { return a.timestamp < b.timestamp; });
  return processor.collapseSeamWordDuplicates(merged, vocabulary);
}

UnifiedAsrManager::Decoded UnifiedAsrManager::decode(std::span<const float> samples) {
  // Guards the tokenizer for decodedTokens() and for the callers that read its vocabulary
  // afterwards. For an empty recording it is the only model check, since transcribeWindow() is not
  // reached.
  if (!models_.tokenizer) throw ASRError(ASRError::Kind::notInitialized);
  TokenList tokens = decodedTokens(samples);
  std::vector<int> ids;
  ids.reserve(tokens.size());
  for (const TokenTuple& token : tokens) ids.push_back(token.token);
  std::string text = models_.tokenizer->decode(ids);
  return {std::move(tokens), std::move(text)};
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const TokenList& tokens, double secondsPerFrame,
                                                         const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                                         std::optional<double> clipDuration) {
  std::vector<TokenTiming> timings;
  if (vocabulary.empty()) return timings;
  for (const TokenTuple& token : tokens) {
    const auto found = vocabulary.find(token.token);
    // A token without a piece gets no timing, so the result can be shorter than the token list and
    // must not be indexed in parallel with it.
    if (found == vocabulary.end()) continue;
    const double start = token.timestamp * secondsPerFrame;
    // Two tokens on frame 10 at 0.08 s a frame both start at 0.80; the first would end at 0.88 and
    // is cut to 0.80, leaving it with zero length. The max keeps an end from falling before its
    // own start if the tokens are unsorted.
    if (!timings.empty() && timings.back().endTime > start) {
      timings.back().endTime = std::max(start, timings.back().startTime);
    }
    timings.push_back({StringUtils::wordMarkersAsSpaces(found->second), token.token, start, start + secondsPerFrame,
                       token.confidence});
  }
  // The last frame may be only partly filled: in a 1.0 s clip a token on frame 12 would run from
  // 0.96 to 1.04, and its end becomes 1.0.
  if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration) {
    timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
  }
  return timings;
}

ASRResult UnifiedAsrManager::applying(const SlidingWindowRescoreOutput& output, const ASRResult& base) {
  std::vector<RescoringResult> replacements;
  std::vector<std::string> applied;
  for (const RescoringResult& replacement : output.replacements) {
    if (!replacement.shouldReplace) continue;
    replacements.push_back(replacement);
    // A replacement can lack a word, so the applied terms may be fewer than the replacements kept.
    if (replacement.replacementWord) applied.push_back(*replacement.replacementWord);
  }
  return base.withRescoring(
      output.text, output.detectedTerms,
      applied.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::move(applied)),
      replacements.empty() ? std::nullopt : std::optional<std::vector<RescoringResult>>(std::move(replacements)));
}

// Expects the processing lock to be held already. It is separate from transcribe() because
// finish() calls it under that lock, which cannot be taken again.
std::string UnifiedAsrManager::transcribeLocked(std::span<const float> samples) {
  Decoded decoded = decode(samples);
  const auto session = vocabularyBoosting();
  // Timings and the audio copy serve only the rescorer, so they are skipped without a session.
  if (!session) return decoded.text;
  const double secondsPerFrame = static_cast<double>(config_.frameSamples()) / config_.sampleRate();
  const std::vector<TokenTiming> timings =
      tokenTimings(decoded.tokens, secondsPerFrame, models_.tokenizer->vocabulary(),
                   static_cast<double>(samples.size()) / config_.sampleRate());
  const std::vector<float> audio(samples.begin(), samples.end());
  const std::optional<SlidingWindowRescoreOutput> output = session->rescore(decoded.text, timings, audio);
  // No output from the rescorer means the decoded text stands.
  return output ? output->text : decoded.text;
}

std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
  Lock processing(processingMutex_);
  return transcribeLocked(samples);
}

std::string UnifiedAsrManager::transcribe(const platform::AVAudioPCMBuffer& buffer) {
  // Resampled before the processing lock is taken, so conversion does not hold up other work.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  return transcribe(samples);
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(std::span<const float> samples) {
  Lock processing(processingMutex_);
  Decoded decoded = decode(samples);
  const double secondsPerFrame = static_cast<double>(config_.frameSamples()) / config_.sampleRate();
  std::vector<TokenTiming> timings = tokenTimings(decoded.tokens, secondsPerFrame, models_.tokenizer->vocabulary(),
                                                  static_cast<double>(samples.size()) / config_.sampleRate());
  std::string text = decoded.text;
  if (const auto session = vocabularyBoosting()) {
    const std::vector<float> audio(samples.begin(), samples.end());
    // Only the text is replaced; the returned timings still describe the tokens as decoded and may
    // not match the rescored words.
    if (const auto output = session->rescore(decoded.text, timings, audio)) text = output->text;
  }
  return {std::move(text), std::move(timings)};
}

ASRResult UnifiedAsrManager::transcribeDetailed(std::span<const float> samples) {
  Lock processing(processingMutex_);
  // The clock starts once the lock is held, so processingTime covers decoding and rescoring but
  // not the wait for an earlier call.
  const auto began = std::chrono::steady_clock::now();
  Decoded decoded = decode(samples);
  const double secondsPerFrame = static_cast<double>(config_.frameSamples()) / config_.sampleRate();
  const double duration = static_cast<double>(samples.size()) / config_.sampleRate();
  std::vector<TokenTiming> timings =
      tokenTimings(decoded.tokens, secondsPerFrame, models_.tokenizer->vocabulary(), duration);

  // The floor, kept when the text is empty or only whitespace. Otherwise the mean token confidence
  // is used, held between 0.1 and 1: tokens at 0.9 and 0.7 give 0.8. Text without tokens gets 0.5,
  // which also avoids dividing by zero.
  float confidence = 0.1f;
  const std::string trimmed = platform::UnicodeText::trimmingCharacters(
      decoded.text, platform::UnicodeText::CharacterSet::whitespacesAndNewlines);
  if (!trimmed.empty()) {
    if (decoded.tokens.empty()) {
      confidence = 0.5f;
    } else {
      float sum = 0;
      for (const TokenTuple& token : decoded.tokens) sum += token.confidence;
      confidence = std::clamp(sum / static_cast<float>(decoded.tokens.size()), 0.1f, 1.0f);
    }
  }

  std::optional<SlidingWindowRescoreOutput> output;
  if (const auto session = vocabularyBoosting()) {
    const std::vector<float> audio(samples.begin(), samples.end());
    output = session->rescore(decoded.text, timings, audio);
  }
  ASRResult base;
  base.text = decoded.text;
  base.confidence = confidence;
  base.duration = duration;
  // Moved only now because the rescorer above still reads the timings.
  base.tokenTimings = std::move(timings);
  base.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return output ? applying(*output, base) : base;
}

void UnifiedAsrManager::appendAudio(const platform::AVAudioPCMBuffer& buffer) {
  // Conversion happens outside the state lock, which is then held just for the append.
  std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
  Lock state(stateMutex_);
  bufferedSamples_.insert(bufferedSamples_.end(), converted.begin(), converted.end());
}

std::string UnifiedAsrManager::finish() {
  Lock processing(processingMutex_);
  // The buffer is taken whole, so audio appended meanwhile starts a new one; a failure puts
  // the taken samples back in front of it.
  std::vector<float> samples;
  {
    Lock state(stateMutex_);
    samples.swap(bufferedSamples_);
  }
  std::string text;
  try {
    text = transcribeLocked(samples);
  } catch (...) {
    Lock state(stateMutex_);
    // Restores time order: the taken samples come first and those appended during the attempt
    // follow, so a later finish() can retry the whole recording.
    samples.insert(samples.end(), bufferedSamples_.begin(), bufferedSamples_.end());
    bufferedSamples_.swap(samples);
    throw;
  }
  PartialTranscriptCallback callback;
  {
    Lock state(stateMutex_);
    lastTranscript_ = text;
    callback = partialCallback_;
  }
  if (callback) callback(text);
  return text;
}

void UnifiedAsrManager::reset() {
  // Waits for a running transcription, so the decoder is not reset beneath it.
  Lock processing(processingMutex_);
  {
    Lock state(stateMutex_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
  }
  // The decoder is the last step, so buffer and transcript are already cleared if its reset
  // throws. It is null until models are loaded.
  if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

// reset() takes the processing lock itself, so it must run before the lock below is acquired. The
// vocabulary session, callback and configuration are left in place.
void UnifiedAsrManager::cleanup() noexcept {
  try {
    reset();
  } catch (...) {
    // The models go regardless; a decoder that cannot reset is released below.
  }
  {
    Lock processing(processingMutex_);
    models_.release();
  }
  logger_.info("UnifiedAsrManager resources cleaned up");
}

// An empty callback turns the notification off, as finish() tests it before calling.
void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  Lock state(stateMutex_);
  partialCallback_ = std::move(callback);
}

// Holds the text of the last successful finish(), not a running partial; it is empty after
// reset().
std::string UnifiedAsrManager::getPartialTranscript() const {
  Lock state(stateMutex_);
  return lastTranscript_;
}

}  // namespace sonarelle
