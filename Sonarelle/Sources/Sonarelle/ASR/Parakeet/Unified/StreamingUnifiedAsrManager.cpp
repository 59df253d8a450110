/*
 * Turns arriving audio into text window by window. appendAudio buffers converted samples;
 * processBufferedAudio and finish plan windows over them, encode and decode each one, and add the
 * emitted pieces to the transcript and timing lists. With a vocabulary session the pieces wait in
 * vocabTimings_, beside a second copy of the audio, until maybeRescoreSegment settles them into
 * rescoredTranscript_. Where both locks are needed the processing lock is taken first, and the
 * state lock is released during predictions, rescoring and callbacks so that audio can keep
 * arriving.
 */
#include "ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"

#include <algorithm>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/VocabularyBoostingRescoring.h"
#include "ASR/Parakeet/Unified/UnifiedModelLoading.h"
#include "Concurrency/Task.h"
#include "Foundation/UnicodeText.h"
#include "Shared/StringUtils.h"

namespace sonarelle {

namespace {

bool beginsWithSpace(const std::string& text) { return !text.empty() && text.front() == ' '; }

}  // namespace

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(
    std::shared_ptr<platform::MLModelConfiguration> configuration, const UnifiedConfig& config,
    UnifiedEncoderPrecision encoderPrecision)
    : audioConverter_(16000),
      config_(config),
      encoderPrecision_(encoderPrecision),
      windower_(config),
      mlConfiguration_(configuration ? std::move(configuration) : UnifiedModelLoading::defaultConfiguration()) {}

std::string StreamingUnifiedAsrManager::displayName() const {
  std::string name = config_.family().displayName();
  name += " (";
  name += std::to_string(config_.latencyMs());
  name += "ms)";
  return name;
}

std::shared_ptr<platform::MLModelConfiguration> StreamingUnifiedAsrManager::mlConfiguration() const {
  Lock state(stateMutex_);
  return mlConfiguration_;
}

// loadModels reads the configuration when it loads, so a change here does not touch models already
// loaded.
void StreamingUnifiedAsrManager::setMlConfiguration(std::shared_ptr<platform::MLModelConfiguration> configuration) {
  Lock state(stateMutex_);
  mlConfiguration_ = std::move(configuration);
}

void StreamingUnifiedAsrManager::loadModels() { loadModels(std::nullopt, nullptr, {}); }

void StreamingUnifiedAsrManager::loadModels(const std::optional<std::filesystem::path>& baseDirectory,
                                            std::shared_ptr<platform::MLModelConfiguration> configuration,
                                            const DownloadProgressHandler& progressHandler) {
  if (configuration) setMlConfiguration(std::move(configuration));
  const std::optional<std::string_view> variant =
      encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string_view>("fp16") : std::nullopt;
  // The processing lock must not be held here: the callback enters the directory overload, which
  // takes that non-recursive mutex itself.
  UnifiedModelSet::loadThroughHub(
      config_, config_.family().streamingEncoderFile(encoderPrecision_, config_.contextSuffix()), variant,
      baseDirectory, progressHandler, [&](const std::filesystem::path& directory) { loadModels(directory); });
}

void StreamingUnifiedAsrManager::loadModels(const std::filesystem::path& directory) {
  Lock processing(processingMutex_);
  const UnifiedModelFamily& family = config_.family();
  logger_.info("Loading " + family.displayName() + " CoreML models from " + directory.string() + "...");
  // The pointer returned by mlConfiguration() lives to the end of this statement, so a concurrent
  // setMlConfiguration cannot free the configuration during the load.
  models_.load(directory, family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()), config_,
               encoderPrecision_, *mlConfiguration(), config_.windowSamples(), logger_);
  logger_.info(family.displayName() + " models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(
    std::shared_ptr<SlidingWindowVocabularyRescoring> session) {
  Lock processing(processingMutex_);
  // Read before the session is moved from below.
  const int terms = session ? session->termCount() : 0;
  {
    Lock state(stateMutex_);
    vocabularyBoosting_ = std::move(session);
    vocabAudio_.clear();
    // The position of the next sample to arrive. With 48000 samples buffered from position 32000,
    // the new vocabulary audio starts at 80000.
    vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
    // With a session currentTranscript reads rescoredTranscript_, so the plain text so far moves
    // there and stays ahead of later pieces.
    rescoredTranscript_ += transcriptCache_;
    transcriptCache_.clear();
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms");
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             const CtcModels& ctcModels,
                                                             const std::optional<VocabularyRescorer::Config>& config,
                                                             const VocabularyBoostingSession::Thresholds& thresholds) {
  // Built before the other form takes the processing lock: loading the session's tokenizer does
  // not hold up windows.
  configureVocabularyBoosting(std::make_shared<VocabularyBoostingRescoring>(
      vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig(), thresholds));
}

void StreamingUnifiedAsrManager::appendAudio(const platform::AVAudioPCMBuffer& buffer) {
  // Converted before the lock is taken, so a slow conversion does not hold up the getters.
  std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
  Lock state(stateMutex_);
  samples_.insert(samples_.end(), converted.begin(), converted.end());
  // Added under the same lock as samples_, so while a session is set both buffers end at the same
  // stream position.
  if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), converted.begin(), converted.end());
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
  Lock processing(processingMutex_);
  if (!models_.melFrontEnd || !models_.encoder || !models_.decoder || !models_.jointDecision) {
    throw ASRError(ASRError::Kind::notInitialized);
  }
  runWindows(false);
  maybeRescoreSegment(false);
}

std::string StreamingUnifiedAsrManager::finish() {
  Lock processing(processingMutex_);
  if (!models_.tokenizer || !models_.melFrontEnd || !models_.encoder || !models_.decoder || !models_.jointDecision) {
    throw ASRError(ASRError::Kind::notInitialized);
  }
  // The windows run first, so that their last pieces are in vocabTimings_ when the forced
  // rescoring settles everything.
  runWindows(true);
  maybeRescoreSegment(true);
  Lock state(stateMutex_);
  return currentTranscript();
}

void StreamingUnifiedAsrManager::runWindows(bool isFinal) {
  while (true) {
    std::optional<WindowPlan> window;
    {
      Lock state(stateMutex_);
      // Planned anew on each turn with the total received so far, so audio that arrives during one
      // window counts for the next. Trimming does not change this sum.
      window = windower_.nextWindow(samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size()), isFinal);
    }
    if (!window) return;
    platform::Task::checkCancellation();
    processWindow(*window);
    Lock state(stateMutex_);
    trimSamples();
  }
}

void StreamingUnifiedAsrManager::processWindow(const WindowPlan& window) {
  if (!models_.melFrontEnd || !models_.encoder) throw ASRError(ASRError::Kind::notInitialized);
  const std::int64_t windowSamples = config_.windowSamples();
  const std::int64_t count = window.endSample - window.startSample;
  // Starts as zeros, so a window with fewer samples than the full length is padded at its end;
  // count tells the encoder how many are real.
  std::vector<float> buffer(static_cast<std::size_t>(windowSamples), 0.0f);
  {
    Lock state(stateMutex_);
    // Window positions count from the start of the stream, buffer indices from
    // samplesGlobalStart_: start 48000 with the buffer at 16000 gives offset 32000.
    const std::int64_t offset = window.startSample - samplesGlobalStart_;
    if (offset < 0 || static_cast<std::int64_t>(samples_.size()) < window.endSample - samplesGlobalStart_) {
      throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    std::copy_n(samples_.begin() + offset, std::min(count, windowSamples), buffer.begin());
  }
  const UnifiedModelSet::Encoded encoded = models_.encode(buffer, count);
  const std::int64_t frames = encoded.encoder->shape()[2];
  const std::int64_t valid = std::min(frames, encoded.length);
  // The last heldRightFrames frames serve only as context here and are left for a later window.
  const std::int64_t decodeEnd = valid - window.heldRightFrames;
  std::int64_t decodeStart = 0;
  {
    Lock state(stateMutex_);
    // Turns the stream-wide frame count into an index within this window. With startFrame 13,
    // decodedFrames 83, 96 valid frames and 13 held, frames 70 to 82 are decoded and decodedFrames
    // becomes 96.
    decodeStart = windower_.decodedFrames - window.startFrame;
    if (decodeStart < 0 || decodeStart >= decodeEnd) return;
    // Advanced before decoding, so frames whose decoding throws are not decoded a second time.
    windower_.decodedFrames = window.startFrame + decodeEnd;
  }
  const std::vector<UnifiedRnntDecoder::Emission> emissions =
      models_.rnntDecoder->decode(*encoded.encoder, static_cast<int>(decodeStart), static_cast<int>(decodeEnd),
                                  static_cast<int>(window.startFrame));

  PartialTranscriptCallback callback;
  std::string transcript;
  {
    Lock state(stateMutex_);
    if (models_.tokenizer) {
      // With 1280 samples per frame at 16000 Hz a frame lasts 0.08 s, and a token at frame 50
      // starts at 4.0 s.
      const double secondsPerFrame = static_cast<double>(config_.frameSamples()) / config_.sampleRate();
      for (const UnifiedRnntDecoder::Emission& emission : emissions) {
        const std::optional<std::string> piece = models_.tokenizer->piece(emission.token);
        if (!piece) continue;
        const double start = secondsPerFrame * emission.frame;
        const TokenTiming timing{StringUtils::wordMarkersAsSpaces(*piece), emission.token, start,
                                 start + secondsPerFrame, emission.prob};
        appendTiming(pendingTokenTimings_, timing);
        // A piece goes to just one of the two places; currentTranscript adds the waiting pieces
        // itself when a session is set.
        if (vocabularyBoosting_) {
          appendTiming(vocabTimings_, timing);
        } else {
          transcriptCache_ += timing.token;
        }
      }
    }
    if (emissions.empty() || !partialCallback_) return;
    callback = partialCallback_;
    transcript = currentTranscript();
  }
  callback(transcript);
}

// A new token's end is a guess of one frame, corrected when the next one starts earlier. Two
// tokens at 4.00 s turn the first from 4.00–4.08 into 4.00–4.00; the end never falls before the
// token's own start.
void StreamingUnifiedAsrManager::appendTiming(std::vector<TokenTiming>& timings, const TokenTiming& timing) const {
  if (!timings.empty() && timing.startTime < timings.back().endTime) {
    timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
  }
  timings.push_back(timing);
}

void StreamingUnifiedAsrManager::trimSamples() {
  // One full window before the consumed position is kept, since later windows reach back for left
  // context. With 200000 consumed and windows of 122880, samples before 77120 go.
  const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
  if (samplesGlobalStart_ >= keepFrom) return;
  const std::int64_t n = keepFrom - samplesGlobalStart_;
  if (n < 1 || static_cast<std::int64_t>(samples_.size()) < n) return;
  samples_.erase(samples_.begin(), samples_.begin() + n);
  samplesGlobalStart_ = keepFrom;
}

std::string StreamingUnifiedAsrManager::currentTranscript() const {
  std::string text;
  if (vocabularyBoosting_) {
    // Settled text comes first, then the waiting pieces. Only this copy is trimmed; the stored
    // text keeps the leading spaces that separate its words.
    text = rescoredTranscript_;
    for (const TokenTiming& timing : vocabTimings_) text += timing.token;
  } else {
    text = transcriptCache_;
  }
  return platform::UnicodeText::trimmingCharacters(text, platform::UnicodeText::CharacterSet::whitespaces);
}

void StreamingUnifiedAsrManager::dropVocabAudio(std::int64_t count) {
  if (count <= 0) return;
  // Clamped to what is buffered, and the start moves by the amount really dropped, so start plus
  // size still marks the end of the received audio.
  const std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(vocabAudio_.size()));
  vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + n);
  vocabAudioGlobalStart_ += n;
}

// Works in three steps: copy a segment under the state lock, rescore it without that lock, then
// store the result under it again. The processing lock held by the caller keeps vocabTimings_
// unchanged in between, so cut is still valid at the erase.
void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
  std::shared_ptr<SlidingWindowVocabularyRescoring> session;
  std::string text;
  std::vector<TokenTiming> local;
  std::vector<float> audio;
  std::size_t cut = 0;
  bool callSession = false;
  {
    Lock state(stateMutex_);
    session = vocabularyBoosting_;
    if (!session) return;
    const std::int64_t windowSamples = config_.windowSamples();
    if (vocabTimings_.empty()) {
      // With no token waiting, at most one window of audio is kept, so long silence does not grow
      // the buffer. A negative count drops nothing.
      dropVocabAudio(static_cast<std::int64_t>(vocabAudio_.size()) - windowSamples);
      return;
    }
    if (!force && static_cast<double>(vocabAudio_.size()) < config_.sampleRate() * kVocabSegmentSeconds) return;
    if (force) {
      cut = vocabTimings_.size();
    } else {
      // Looks back for the last token that starts a word, because that word may still get more
      // pieces. For " hel", "lo", " wor" cut is 2: " hello" is settled and " wor" waits. If only
      // the first token starts a word, cut stays 0 and the segment waits.
      for (std::size_t k = vocabTimings_.size() - 1; k >= 1; --k) {
        if (beginsWithSpace(vocabTimings_[k].token)) {
          cut = k;
          break;
        }
      }
      if (cut == 0) return;
    }
    const double segmentStart = static_cast<double>(vocabAudioGlobalStart_) / config_.sampleRate();
    for (std::size_t k = 0; k < cut; ++k) {
      const TokenTiming& timing = vocabTimings_[k];
      text += timing.token;
      // The token began before the kept audio, so it has no valid time within it; its text is
      // still settled.
      if (timing.startTime < segmentStart) continue;
      TokenTiming shifted = timing;
      shifted.startTime -= segmentStart;
      shifted.endTime = std::max(0.0, shifted.endTime - segmentStart);
      local.push_back(std::move(shifted));
    }
    // The session is asked only when the audio covers every token of the segment; otherwise the
    // text passes through unchanged.
    callSession = local.size() == cut;
    if (callSession) audio = vocabAudio_;
  }

  std::string newText = text;
  std::vector<RescoringResult> replacements;
  if (callSession) {
    if (const std::optional<SlidingWindowRescoreOutput> output = session->rescore(text, local, audio)) {
      // Without the leading space the new text would run into the last settled word.
      if (output->wasModified) newText = beginsWithSpace(text) ? " " + output->text : output->text;
      for (const RescoringResult& replacement : output->replacements) {
        if (replacement.shouldReplace) replacements.push_back(replacement);
      }
    }
  }

  PartialTranscriptCallback callback;
  std::string transcript;
  {
    Lock state(stateMutex_);
    pendingVocabReplacements_.insert(pendingVocabReplacements_.end(), replacements.begin(), replacements.end());
    rescoredTranscript_ += newText;
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(cut));
    if (vocabTimings_.empty()) {
      dropVocabAudio(static_cast<std::int64_t>(vocabAudio_.size()));
    } else {
      // Keeps one second before the first waiting token: a start of 14.5 s gives 13.5 × 16000 =
      // 216000. For a token in the first second the result is not positive and nothing is dropped.
      const auto keepFrom = static_cast<std::int64_t>((vocabTimings_.front().startTime - kVocabPreRollSeconds) *
                                                      config_.sampleRate());
      if (vocabAudioGlobalStart_ < keepFrom) dropVocabAudio(keepFrom - vocabAudioGlobalStart_);
    }
    // Unchanged text was already part of the transcript when its windows were decoded, so there is
    // nothing new to report.
    if (newText == text || !partialCallback_) return;
    callback = partialCallback_;
    transcript = currentTranscript();
  }
  callback(transcript);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
  Lock state(stateMutex_);
  return currentTranscript();
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  Lock state(stateMutex_);
  partialCallback_ = std::move(callback);
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
  Lock state(stateMutex_);
  // Swapping in an empty list under the lock hands each timing to one caller only.
  return std::exchange(pendingTokenTimings_, {});
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
  return buildWordTimings(consumeTokenTimings());
}

std::vector<RescoringResult> StreamingUnifiedAsrManager::consumeVocabularyReplacements() {
  Lock state(stateMutex_);
  return std::exchange(pendingVocabReplacements_, {});
}

// Sample positions, frame counts and token times all count from the start of the stream, so they
// must return to zero together.
void StreamingUnifiedAsrManager::resetStream() {
  samples_.clear();
  samplesGlobalStart_ = 0;
  windower_.consumedSamples = 0;
  windower_.decodedFrames = 0;
  windower_.finalFlushEmitted = false;
  transcriptCache_.clear();
  pendingTokenTimings_.clear();
  rescoredTranscript_.clear();
  vocabTimings_.clear();
  vocabAudio_.clear();
  vocabAudioGlobalStart_ = 0;
  pendingVocabReplacements_.clear();
}

void StreamingUnifiedAsrManager::reset() {
  Lock processing(processingMutex_);
  {
    Lock state(stateMutex_);
    resetStream();
  }
  // Runs last, so the stream state is already cleared if the decoder throws, and without the state
  // lock, so getters are not held up.
  if (models_.rnntDecoder) models_.rnntDecoder->reset();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
  try {
    reset();
  } catch (...) {
    // The models go regardless; a decoder that cannot reset is released below.
  }
  {
    // Taken only after reset() has returned, since reset() locks the same mutex.
    Lock processing(processingMutex_);
    models_.release();
  }
  logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

}  // namespace sonarelle
