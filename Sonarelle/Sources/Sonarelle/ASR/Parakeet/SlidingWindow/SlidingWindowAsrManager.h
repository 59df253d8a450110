// SlidingWindowAsrManager turns a live stream of audio buffers into a running transcript by
// decoding overlapping windows of 16 kHz audio with the TDT manager. Each window is a centre of
// chunkSeconds with up to leftContextSeconds before it and rightContextSeconds after it; windows
// advance by the centre. The decoder state and every token decoded so far are carried from
// window to window, so a window can take back tokens it supersedes at its seam. Window text is
// kept as a confirmed part and a volatile tail, published once per window, optionally rescored
// against a custom vocabulary, and the raw tokens can be followed through a revision stream.
//
// Life cycle: make(), loadModels, optionally tokenUpdates (before any audio) and
// transcriptionUpdates, startStreaming, streamAudio as buffers arrive, then finish() for the
// final text, or cancel()/cleanup(). One recogniser serves one source and one streaming job.
//
// Threading: an actor. Every public operation takes its lock and releases it around window
// decodes, rescoring, recovery and waits for the recognition task, which runs on a thread of
// its own. streamAudio never waits for decoding. The task keeps the recogniser alive while it
// handles a buffer; a recogniser dropped while the task waits for audio ends its streams.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowDecoding.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStream.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTranscript.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyRescoring.h"
#include "Concurrency/AsyncStream.h"
#include "Concurrency/Task.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/AudioSource.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class AVAudioPCMBuffer;
}

namespace sonarelle {

class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
  struct Passkey {};

 public:
  using AudioBuffer = std::shared_ptr<platform::AVAudioPCMBuffer>;
  using UpdateStream = platform::AsyncStream<SlidingWindowTranscriptionUpdate>;
  using TokenStream = SlidingWindowTokenStream::Stream;

  static std::shared_ptr<SlidingWindowAsrManager> make(
      const SlidingWindowAsrConfig& config = SlidingWindowAsrConfig::default_());
  SlidingWindowAsrManager(Passkey, const SlidingWindowAsrConfig& config);
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  // Downloads (into `directory`, else the default folder) and loads the v3 set with the int8
  // encoder on CPU and Neural Engine, then loadModels(models). Errors propagate.
  void loadModels(const std::optional<std::filesystem::path>& directory,
                  const DownloadProgressHandler& progressHandler = {});
  // A new TDT manager over config().asrConfig() holding `models`, replacing any earlier one.
  void loadModels(const AsrModels& models);
  // Decodes windows with `decoding` in place of a TDT manager.
  void loadDecoding(std::shared_ptr<SlidingWindowDecoding> decoding);

  // Rescores every later window with `session`.
  void configureVocabularyBoosting(std::shared_ptr<SlidingWindowVocabularyRescoring> session);
  // Builds a vocabulary boosting session from the four and rescores with it; the session's
  // errors propagate and leave any earlier session in place.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config,
                                   const VocabularyBoostingSession::Thresholds& thresholds);

  // Validates the configuration (and refuses centres shorter than one sample, which would never
  // advance), needs models (ASRError::notInitialized), makes a fresh decoder state, begins a
  // token job and starts the recognition task. A second call ends the token stream with
  // unavailableJob and throws streamAlreadyExists(source), starting nothing. No state changes
  // when it throws.
  void startStreaming(AudioSource source = AudioSource::microphone);
  // Queues one buffer for the recognition task; dropped once the input has ended.
  void streamAudio(AudioBuffer buffer);

  // A new stream of text updates, which takes over from the one before (that one ends).
  UpdateStream transcriptionUpdates();
  // The token revision stream; see SlidingWindowTokenStream for who may subscribe.
  TokenStream tokenUpdates();

  // Ends the input, waits for the task to decode what is left, and returns the final text.
  // Throws the last window error when every window failed, and invalidLineage when the token
  // stream's terminal revision cannot be made.
  std::string finish();
  // Clears transcript, audio and token history; the streams and the task stay. Throws when a
  // fresh decoder state cannot be made, changing nothing.
  void reset();
  // Stops the task, ends the input and both streams, and waits for the task to end.
  void cancel();
  // cancel(), then releases the TDT manager.
  void cleanup();

  AudioSource source() const;
  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  const SlidingWindowAsrConfig& config() const { return config_; }

 private:
  using Lock = std::unique_lock<std::mutex>;
  using InputStream = platform::AsyncStream<AudioBuffer>;

  SlidingWindowAsrManager(const SlidingWindowAsrConfig& config,
                          std::pair<InputStream, InputStream::Continuation> input);

  // The recognition task's steps; each takes the lock itself. handleBuffer is false when the
  // task must stop.
  bool handleBuffer(const AudioBuffer& buffer);
  void appendSamplesAndProcess(Lock& lock, std::vector<float> samples);
  void flushRemaining();
  // Decodes one window; every failure is handled here.
  void processWindow(Lock& lock, std::vector<float> window, std::int64_t windowStartSample,
                     bool isLastChunk);
  void decodeWindow(Lock& lock, const std::vector<float>& window, std::int64_t windowStartSample,
                    bool isLastChunk);
  // Whether the window starts inside a word: its first token with a piece (not "<unk>") is
  // not marked as a word start.
  bool startsMidWord(const std::vector<int>& windowTokens) const;
  bool taskIsCancelled() const;
  void handleWindowFailure(Lock& lock, std::exception_ptr error);
  void attemptErrorRecovery(Lock& lock, const platform::Error& error);
  void resetDecoderForRecovery(Lock& lock);
  // Drops the buffered samples before max(0, next centre − L − C).
  void discardConsumedSamples();
  std::int64_t receivedSampleEnd() const {
    return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
  }
  void failTokenStream(std::exception_ptr error) { tokens_.fail(std::move(error)); }

  const AppLogger logger_{"SlidingWindowASR"};
  const AudioConverter audioConverter_;
  const SlidingWindowAsrConfig config_;
  const std::int64_t chunkSamples_;
  const std::int64_t leftSamples_;
  const std::int64_t rightSamples_;

  mutable std::mutex mutex_;
  InputStream inputSequence_;
  InputStream::Continuation inputBuilder_;
  // Counts resets, so a window decoded across one does not land in the new run.
  std::uint64_t resetGeneration_ = 0;
  std::optional<UpdateStream::Continuation> updateContinuation_;
  std::uint64_t updateStreamGeneration_ = 0;
  SlidingWindowTokenStream tokens_;
  bool hasAcceptedAudio_ = false;
  bool hasStartedStreaming_ = false;
  std::shared_ptr<SlidingWindowDecoding> asrManager_;
  platform::Task recognizerTask_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::optional<TdtDecoderState> decoderState_;
  std::vector<int> accumulatedTokens_;
  std::vector<int> accumulatedTokenTimestamps_;
  SlidingWindowTranscript transcript_;
  std::vector<float> sampleBuffer_;
  std::int64_t bufferStartIndex_ = 0;
  std::int64_t nextWindowCenterStart_ = 0;
  int processedChunks_ = 0;
  int failedWindowCount_ = 0;
  std::optional<SlidingWindowAsrError> lastWindowError_;
  std::shared_ptr<SlidingWindowVocabularyRescoring> vocabularyBoosting_;
};

}  // namespace sonarelle
