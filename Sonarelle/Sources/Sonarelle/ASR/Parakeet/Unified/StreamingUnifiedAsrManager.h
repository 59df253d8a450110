// StreamingUnifiedAsrManager transcribes live 16 kHz audio with the cache-free unified RNNT
// models. Every step re-encodes one window of left context, one chunk and right context, and
// decodes only the chunk's frames, so a token is final once emitted and the latency is the
// chunk plus the right context. The recogniser keeps the transcript and per-token timings;
// with a vocabulary session it rescores the transcript segment by segment (15 s of audio, whole
// words) and keeps what each segment settled.
//
// Life cycle: construct, loadModels, then appendAudio / processBufferedAudio as audio arrives,
// finish() for the final text; reset() for the next stream, cleanup() to release the models.
// Once finish() planned its final window nothing more is transcribed until reset().
//
// Threading: processing calls (loads, vocabulary set-up, processing, finish, reset, cleanup)
// run one at a time; a second waits for the first. appendAudio and the getters take only the
// state lock and may run while a window's predictions run. The partial callback is called with
// no lock held, so it may read the transcript.
//
// A window that fails is not retried: planning has moved past it, and the next call goes on
// with the following window.
//
// Models (the family's file names, for example English 70/13/13 at int8):
//   encoder  "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc": "mel" [1, 128, 769]
//            Float32, "mel_length" [1] Int32 (+ "prompt_id" [1] Int32, multilingual) →
//            "encoder" [1, D, T], "encoder_length" [1]
//   decoder  "parakeet_unified_decoder.mlmodelc" (see UnifiedRnntDecoder)
//   joint    "parakeet_unified_joint_decision_single_step.mlmodelc"
//   "vocab.json" (Tokenizer)
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyRescoring.h"
#include "ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedConfig.h"
#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "ASR/Parakeet/Unified/UnifiedModelSet.h"
#include "ASR/Parakeet/Unified/UnifiedStreamingWindower.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

class StreamingUnifiedAsrManager : public StreamingAsrManager {
 public:
  // Without a configuration: CPU and Neural Engine, low-precision accumulation allowed.
  StreamingUnifiedAsrManager(std::shared_ptr<platform::MLModelConfiguration> configuration,
                             const UnifiedConfig& config, UnifiedEncoderPrecision encoderPrecision);

  // "<family display name> (<latency>ms)", e.g. "Parakeet Unified 0.6B (2080ms)".
  std::string displayName() const override;
  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  std::shared_ptr<platform::MLModelConfiguration> mlConfiguration() const;
  void setMlConfiguration(std::shared_ptr<platform::MLModelConfiguration> configuration);

  // loadModels(nullopt, nullptr, {}).
  void loadModels() override;
  // Loads the streaming encoder of the configuration's context, the decoder, the joint and the
  // vocabulary from `directory`; each model replaces the earlier one as soon as it is loaded.
  // An int8 encoder that fails to load is logged before the error is rethrown.
  void loadModels(const std::filesystem::path& directory);
  // <base>/<family repository folder> (base: <Application Support>/Sonarelle/Models) through
  // the hub with one recovery; a given configuration replaces mlConfiguration() first.
  void loadModels(const std::optional<std::filesystem::path>& baseDirectory,
                  std::shared_ptr<platform::MLModelConfiguration> configuration,
                  const DownloadProgressHandler& progressHandler);

  // Rescores the transcript from the next sample on with `session`; what was transcribed
  // before stays as it is. Replaces an earlier session.
  void configureVocabularyBoosting(std::shared_ptr<SlidingWindowVocabularyRescoring> session);
  // The same with a new boosting session over `vocabulary` and `ctcModels`; no `config` means
  // VocabularyBoostingSession::itnDefaultConfig(). The session's error is thrown and nothing
  // changes.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config,
                                   const VocabularyBoostingSession::Thresholds& thresholds);

  // Converts and buffers; a conversion error is thrown and nothing is appended.
  void appendAudio(const platform::AVAudioPCMBuffer& buffer) override;
  // Every complete window, then an unforced segment rescoring. ASRError::notInitialized
  // without models.
  void processBufferedAudio() override;
  // The rest in windows ending with a final one, a forced rescoring, then the transcript.
  std::string finish() override;
  std::string getPartialTranscript() const override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

  // Both drain the same list of timings not yet taken.
  std::vector<TokenTiming> consumeTokenTimings();
  std::vector<WordTiming> consumeWordTimings();
  std::vector<RescoringResult> consumeVocabularyReplacements();

  // Forgets the stream (audio, planning, transcript, timings, decoder state); models, session,
  // callback and configuration stay. Rethrows the decoder's reset error.
  void reset() override;
  // reset(), then releases models, decoder, tokenizer and front end.
  void cleanup() noexcept override;

  static constexpr double kVocabSegmentSeconds = 15.0;
  static constexpr double kVocabPreRollSeconds = 1.0;

 private:
  using Lock = std::unique_lock<std::mutex>;
  using WindowPlan = UnifiedStreamingWindower::WindowPlan;

  // Under the processing lock.
  void runWindows(bool isFinal);
  void processWindow(const WindowPlan& window);
  void maybeRescoreSegment(bool force);
  // Under the state lock.
  void trimSamples();
  void appendTiming(std::vector<TokenTiming>& timings, const TokenTiming& timing) const;
  std::string currentTranscript() const;
  void dropVocabAudio(std::int64_t count);
  void resetStream();

  const AppLogger logger_{"UnifiedStreaming"};
  const AudioConverter audioConverter_;
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;

  std::mutex processingMutex_;
  // Written and read under the processing lock.
  UnifiedModelSet models_;

  mutable std::mutex stateMutex_;
  std::vector<float> samples_;
  std::int64_t samplesGlobalStart_ = 0;
  UnifiedStreamingWindower windower_;
  std::string transcriptCache_;
  std::vector<TokenTiming> pendingTokenTimings_;
  PartialTranscriptCallback partialCallback_;
  std::shared_ptr<SlidingWindowVocabularyRescoring> vocabularyBoosting_;  // also set under processing
  std::string rescoredTranscript_;
  std::vector<TokenTiming> vocabTimings_;
  std::vector<float> vocabAudio_;
  std::int64_t vocabAudioGlobalStart_ = 0;
  std::vector<RescoringResult> pendingVocabReplacements_;
  std::shared_ptr<platform::MLModelConfiguration> mlConfiguration_;
};

}  // namespace sonarelle
