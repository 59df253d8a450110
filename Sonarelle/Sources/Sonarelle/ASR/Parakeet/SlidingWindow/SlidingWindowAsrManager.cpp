/*
 * Runs sliding-window recognition over a stream of audio buffers. streamAudio() puts buffers into
 * an input stream, and the one task begun by startStreaming() takes them out, passes them to
 * handleBuffer() and flushes the rest when the input ends. finish() closes the input, waits for
 * that task and returns the text, while cancel() stops it without a result. A decoding must be
 * loaded before streaming starts. The shared state is guarded by mutex_, which is let go while
 * waiting for the task.
 */
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"

#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"
#include "ASR/Parakeet/SlidingWindow/VocabularyBoostingRescoring.h"
#include "Concurrency/SuspensionGuard.h"
#include "Foundation/NumberFormatting.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntime/MLModelConfiguration.h"

namespace sonarelle {

using platform::NumberFormatting::description;

SlidingWindowAsrManager::SlidingWindowAsrManager(Passkey, const SlidingWindowAsrConfig& config)
    : SlidingWindowAsrManager(config, InputStream::makeStream()) {}

// The durations become sample counts once, here, and are not checked until startStreaming().
SlidingWindowAsrManager::SlidingWindowAsrManager(
    const SlidingWindowAsrConfig& config, std::pair<InputStream, InputStream::Continuation> input)
    : audioConverter_(16000),
      config_(config),
      chunkSamples_(SlidingWindowAsrConfig::samples(config.chunkSeconds)),
      leftSamples_(SlidingWindowAsrConfig::samples(config.leftContextSeconds)),
      rightSamples_(SlidingWindowAsrConfig::samples(config.rightContextSeconds)),
      inputSequence_(std::move(input.first)),
      inputBuilder_(std::move(input.second)) {
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" +
               description(config.chunkSeconds) + "s left=" +
               description(config.leftContextSeconds) + "s right=" +
               description(config.rightContextSeconds) + "s");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::make(
    const SlidingWindowAsrConfig& config) {
  // Shared ownership is required: the task and the stream callbacks use weak_from_this(), which
  // yields nothing for an object no shared_ptr owns.
  return std::make_shared<SlidingWindowAsrManager>(Passkey{}, config);
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  // Nobody can stream, finish or cancel any more: end what consumers may still wait on.
  inputBuilder_.finish();
  if (updateContinuation_) updateContinuation_->finish();
  tokens_.fail(std::make_exception_ptr(platform::CancellationError()));
  // Cancelled but not awaited: the task may have held the last reference and be running this
  // destructor itself, so waiting could block forever.
  if (recognizerTask_.isValid()) recognizerTask_.cancel();
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler) {
  logger_.info("Loading ASR models...");
  constexpr auto units = platform::MLComputeUnits::cpuAndNeuralEngine;
  const std::filesystem::path folder =
      AsrModels::download(directory, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                          units, progressHandler);
  // Version, precision and compute units must match the download above, since this reads the
  // folder it produced.
  const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3,
                                           ParakeetEncoderPrecision::int8, units, progressHandler);
  loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  const std::shared_ptr<AsrManager> manager = AsrManager::make(config_.asrConfig());
  try {
    // Loading runs without the mutex, so other calls are not held up while it lasts.
    manager->loadModels(models);
  } catch (...) {
    Lock lock(mutex_);
    asrManager_ = std::make_shared<AsrManagerWindowDecoding>(manager);
    throw;
  }
  {
    Lock lock(mutex_);
    asrManager_ = std::make_shared<AsrManagerWindowDecoding>(manager);
  }
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

// A null decoding counts as nothing loaded, and startStreaming() then throws notInitialized.
void SlidingWindowAsrManager::loadDecoding(std::shared_ptr<SlidingWindowDecoding> decoding) {
  Lock lock(mutex_);
  asrManager_ = std::move(decoding);
}

void SlidingWindowAsrManager::configureVocabularyBoosting(
    std::shared_ptr<SlidingWindowVocabularyRescoring> session) {
  if (!session) throw ASRError::processingFailed("Vocabulary boosting needs a rescoring session");
  // Read before the session is moved into the member, after which this pointer is null.
  const int terms = session->termCount();
  {
    Lock lock(mutex_);
    vocabularyBoosting_ = std::move(session);
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
               " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::configureVocabularyBoosting(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    const std::optional<VocabularyRescorer::Config>& config,
    const VocabularyBoostingSession::Thresholds& thresholds) {
  // The session is built before any member changes, so if its construction throws, the earlier
  // session stays in place.
  configureVocabularyBoosting(
      std::make_shared<VocabularyBoostingRescoring>(vocabulary, ctcModels, config, thresholds));
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  Lock lock(mutex_);
  config_.validate();
  // validate() sets only an upper limit, so this case is caught here: 0.00005 s is 0.8 samples,
  // which truncates to 0.
  if (chunkSamples_ < 1) {
    throw SlidingWindowAsrError::invalidConfiguration(
        "chunkSeconds = " + description(config_.chunkSeconds) +
        "s is shorter than one sample, so windows would never advance");
  }
  if (!asrManager_) throw ASRError(ASRError::Kind::notInitialized);
  logger_.info(std::string("Starting sliding-window ASR engine for source: ") +
               audioSourceName(source) + "...");
  // reset() does not clear this flag, so starting again after a reset still ends in
  // streamAlreadyExists.
  if (hasStartedStreaming_) {
    // A second task over the same input would split its buffers between two consumers.
    failTokenStream(std::make_exception_ptr(
        SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Kind::unavailableJob)));
    throw SlidingWindowAsrError::streamAlreadyExists(source);
  }
  // Made before any field below changes, so if this throws the stream does not count as started
  // and the call can be repeated.
  TdtDecoderState state = TdtDecoderState::make(asrManager_->decoderLayers());

  hasStartedStreaming_ = true;
  audioSource_ = source;
  decoderState_ = std::move(state);
  tokens_.beginJob();
  // Only the per-job results are cleared. The transcripts, the processed count and the sample
  // buffer stay as they are; clearing those is the work of reset().
  accumulatedTokens_.clear();
  accumulatedTokenTimestamps_.clear();
  transcript_.lastWindowRenderedLastWord.reset();
  failedWindowCount_ = 0;
  lastWindowError_.reset();

  const std::weak_ptr<SlidingWindowAsrManager> weak = weak_from_this();
  // The task gets its own handle on the input, so it can wait for audio without keeping the
  // recogniser alive.
  const InputStream input = inputSequence_;
  recognizerTask_ = platform::Task(
      [weak, input] {
        if (const auto self = weak.lock()) {
          self->logger_.info("Recognition task started, waiting for audio...");
        }
        while (!platform::Task::isCurrentCancelled()) {
          // Held weakly while waiting, so a recogniser nobody holds can go.
          const std::optional<AudioBuffer> buffer = input.next();
          // The strong reference lasts for one buffer and is dropped before the next wait.
          const std::shared_ptr<SlidingWindowAsrManager> self = weak.lock();
          if (!self) return;
          // No buffer means the input has ended. After finish() the audio still held is decoded,
          // while a cancelled task leaves without that flush.
          if (!buffer) {
            if (platform::Task::isCurrentCancelled()) return;
            self->flushRemaining();
            self->logger_.info("Recognition task completed");
            return;
          }
          // A false result ends the task at once: later buffers stay unread and nothing is
          // flushed.
          if (!self->handleBuffer(*buffer)) return;
        }
      },
      platform::Task::currentPriority());
  logger_.info("Sliding-window ASR engine started successfully");
}

// The input stream exists from construction, so this does not require startStreaming() to have
// run.
void SlidingWindowAsrManager::streamAudio(AudioBuffer buffer) {
  if (!buffer) throw ASRError(ASRError::Kind::invalidAudioData);
  Lock lock(mutex_);
  hasAcceptedAudio_ = true;
  inputBuilder_.yield(std::move(buffer));
}

SlidingWindowAsrManager::UpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
  auto [stream, continuation] = UpdateStream::makeStream();
  Lock lock(mutex_);
  // The replaced stream gets nothing more; ending it keeps its reader from waiting forever.
  if (updateContinuation_) updateContinuation_->finish();
  // Tells the streams apart: when stream 2 replaces stream 1, the callback of 1 still carries 1,
  // finds 2 here and leaves the new continuation alone.
  const std::uint64_t generation = ++updateStreamGeneration_;
  updateContinuation_ = continuation;
  const std::weak_ptr<SlidingWindowAsrManager> weak = weak_from_this();
  continuation.setOnTermination([weak, generation](platform::StreamTermination) {
    // finish() above is called with mutex_ held, so the callback takes the lock in a task of its
    // own and not on the thread that ended the stream.
    platform::Task([weak, generation] {
      const auto self = weak.lock();
      if (!self) return;
      Lock selfLock(self->mutex_);
      // Only this stream's own producer: a later stream may have taken over.
      if (self->updateStreamGeneration_ == generation) self->updateContinuation_.reset();
    });
  });
  return stream;
}

SlidingWindowAsrManager::TokenStream SlidingWindowAsrManager::tokenUpdates() {
  Lock lock(mutex_);
  const std::weak_ptr<SlidingWindowAsrManager> weak = weak_from_this();
  // The id lets a late callback clear its own subscriber and not one that came after it.
  return tokens_.subscribe(hasAcceptedAudio_, [weak](const platform::UUID& id) {
    platform::Task([weak, id] {
      const auto self = weak.lock();
      if (!self) return;
      Lock selfLock(self->mutex_);
      self->tokens_.clearSubscriber(id);
    });
  });
}

std::string SlidingWindowAsrManager::finish() {
  Lock lock(mutex_);
  logger_.info("Finishing sliding-window ASR...");
  // Ends the wait in the recognition task, which then flushes the remaining audio and returns.
  inputBuilder_.finish();
  if (recognizerTask_.isValid()) {
    const platform::Task task = recognizerTask_;
    // The task needs the mutex to do its work, so holding it during the wait would block both
    // sides. Other calls can run meanwhile, which is why the state is read only afterwards.
    platform::SuspensionGuard suspended(lock);
    try {
      task.value();
    } catch (...) {
    }
  }
  // Throws only when nothing succeeded: three failed windows and none processed throw the last
  // error, while two failed and one processed give a warning and the text.
  if (processedChunks_ == 0 && lastWindowError_) {
    logger_.error("All " + std::to_string(failedWindowCount_) +
                  " window(s) failed to process; throwing last error instead of returning an "
                  "empty transcript");
    const SlidingWindowAsrError error = *lastWindowError_;
    failTokenStream(std::make_exception_ptr(error));
    throw error;
  }
  if (failedWindowCount_ > 0) {
    logger_.warning(std::to_string(failedWindowCount_) +
                    " window(s) failed during streaming; transcript may be missing segments");
  }
  std::string text;
  // Without boosting the whole token list becomes text in one pass. With boosting, or without
  // tokens, the confirmed and volatile texts are joined instead. asrManager_ is tested again
  // because cleanup() may have run during the wait.
  if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_) {
    text = asrManager_->convertTokensToText(accumulatedTokens_);
  } else {
    text = SlidingWindowTranscript::appendingVolatile(transcript_.confirmedTranscript,
                                                      transcript_.volatileTranscript);
  }
  // Only the token stream is ended here; this method does not close the update stream.
  tokens_.finish();
  logger_.info("Final transcription: " +
               std::to_string(platform::UnicodeText::characterCount(text)) + " characters");
  return text;
}

void SlidingWindowAsrManager::reset() {
  Lock lock(mutex_);
  // Made first, so if it throws, nothing has been reset yet.
  std::optional<TdtDecoderState> fresh;
  if (asrManager_) fresh = TdtDecoderState::make(asrManager_->decoderLayers());
  failTokenStream(std::make_exception_ptr(platform::CancellationError()));
  transcript_ = SlidingWindowTranscript();
  processedChunks_ = 0;
  failedWindowCount_ = 0;
  lastWindowError_.reset();
  // The buffer and both positions go back together, since the positions count samples from the
  // start of the audio. The task, the input and the update stream carry on, so the next buffer
  // starts again at sample 0.
  sampleBuffer_.clear();
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
  if (fresh) decoderState_ = std::move(fresh);
  accumulatedTokens_.clear();
  accumulatedTokenTimestamps_.clear();
  // Work that noted an earlier number can tell that the state was cleared in between.
  ++resetGeneration_;
  logger_.info(std::string("SlidingWindowAsrManager reset for source: ") +
               audioSourceName(audioSource_));
}

void SlidingWindowAsrManager::cancel() {
  Lock lock(mutex_);
  failTokenStream(std::make_exception_ptr(platform::CancellationError()));
  // Wakes a task that is waiting for audio, so the wait below can end.
  inputBuilder_.finish();
  // A copy, because the member could change while the lock is released.
  const platform::Task task = recognizerTask_;
  if (task.isValid()) task.cancel();
  if (updateContinuation_) updateContinuation_->finish();
  if (task.isValid()) {
    platform::SuspensionGuard suspended(lock);
    try {
      task.value();
    } catch (...) {
    }
  }
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  // Has to come first: it waits for the task, so the recognition loop is no longer using the
  // decoding when it is torn down.
  cancel();
  std::shared_ptr<SlidingWindowDecoding> manager;
  {
    Lock lock(mutex_);
    // Taken out under the lock and cleaned up outside it. A second call finds null and skips that
    // step.
    manager = std::move(asrManager_);
    asrManager_.reset();
  }
  if (manager) manager->cleanup();
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

AudioSource SlidingWindowAsrManager::source() const {
  Lock lock(mutex_);
  return audioSource_;
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
  Lock lock(mutex_);
  return transcript_.volatileTranscript;
}

// Each getter locks on its own, so this text and one from volatileTranscript() may belong to
// different windows.
std::string SlidingWindowAsrManager::confirmedTranscript() const {
  Lock lock(mutex_);
  return transcript_.confirmedTranscript;
}

}  // namespace sonarelle
