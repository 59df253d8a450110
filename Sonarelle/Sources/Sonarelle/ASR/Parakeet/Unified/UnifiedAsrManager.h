// UnifiedAsrManager transcribes whole recordings with the unified RNNT models in batch: 15 s
// windows overlapping by 2 s, each through the full-context offline encoder and the greedy
// decoder (fresh state per window), merged into one token sequence, turned into text, timings
// and a confidence, and rescored when a vocabulary session is set. Through the streaming
// interface it buffers all audio and transcribes it on finish().
//
// Threading: processing calls (loads, vocabulary set-up, transcriptions, finish, reset,
// cleanup) run one at a time. appendAudio and the getters take only the state lock; audio
// appended while finish() transcribes stays buffered for the next finish(). The partial
// callback is called with no lock held.
//
// Models: the family's offline encoder ("parakeet_unified_encoder_int8.mlmodelc" or
// "parakeet_unified_encoder.mlmodelc"; "mel" [1, 128, 1501] Float32, "mel_length" [1] Int32,
// + "prompt_id" [1] Int32 for the multilingual family → "encoder" [1, D, T], "encoder_length"
// [1]), its decoder and joint (see UnifiedRnntDecoder) and "vocab.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyRescoring.h"
#include "ASR/Parakeet/SlidingWindow/TDT/TokenTuple.h"
#include "ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedBatchLayout.h"
#include "ASR/Parakeet/Unified/UnifiedConfig.h"
#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "ASR/Parakeet/Unified/UnifiedModelSet.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

class UnifiedAsrManager : public StreamingAsrManager {
 public:
  struct TranscriptionWithTimings {
    std::string text;
    std::vector<TokenTiming> tokenTimings;
    friend bool operator==(const TranscriptionWithTimings&, const TranscriptionWithTimings&) = default;
  };

  // Without a configuration: CPU and Neural Engine, low-precision accumulation allowed.
  UnifiedAsrManager(std::shared_ptr<platform::MLModelConfiguration> configuration, const UnifiedConfig& config,
                    UnifiedEncoderPrecision encoderPrecision);

  // "<family display name> (offline 15s batch)".
  std::string displayName() const override;
  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  const UnifiedBatchLayout& layout() const { return layout_; }
  std::shared_ptr<platform::MLModelConfiguration> mlConfiguration() const;
  void setMlConfiguration(std::shared_ptr<platform::MLModelConfiguration> configuration);
  std::shared_ptr<SlidingWindowVocabularyRescoring> vocabularyBoosting() const;

  // loadModels(nullopt, nullptr, {}).
  void loadModels() override;
  // The offline encoder, decoder, joint and vocabulary of `directory`; a failure keeps what the
  // earlier steps loaded. An int8 encoder failure is logged before it is rethrown.
  void loadModels(const std::filesystem::path& directory);
  // <base>/<family repository folder> (base: <Application Support>/Sonarelle/Models) through
  // the hub with one recovery; a given configuration replaces mlConfiguration() first.
  void loadModels(const std::optional<std::filesystem::path>& baseDirectory,
                  std::shared_ptr<platform::MLModelConfiguration> configuration,
                  const DownloadProgressHandler& progressHandler);

  void configureVocabularyBoosting(std::shared_ptr<SlidingWindowVocabularyRescoring> session);
  // The same with a new boosting session over `vocabulary` and `ctcModels`; no `config` means
  // VocabularyBoostingSession::itnDefaultConfig(). The session's error is thrown and the earlier
  // session stays.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config,
                                   const VocabularyBoostingSession::Thresholds& thresholds);

  // 16 kHz mono samples. Throw ASRError::notInitialized without models; a failing window
  // aborts the whole transcription.
  std::string transcribe(std::span<const float> samples);
  std::string transcribe(const platform::AVAudioPCMBuffer& buffer);
  ASRResult transcribeDetailed(std::span<const float> samples);
  TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples);

  // Streaming interface: buffer, then transcribe everything on finish().
  void appendAudio(const platform::AVAudioPCMBuffer& buffer) override;
  void processBufferedAudio() override {}
  // Transcribes the buffer, then drops what it transcribed; on an error buffer and transcript
  // stay.
  std::string finish() override;
  void reset() override;
  void cleanup() noexcept override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  std::string getPartialTranscript() const override;

  // One timing per token with a piece: start timestamp × secondsPerFrame, one frame long, an
  // earlier end clipped to the next start and the last end to `clipDuration` (never before the
  // timing's own start). Empty for an empty vocabulary.
  static std::vector<TokenTiming> tokenTimings(const TokenList& tokens, double secondsPerFrame,
                                               const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                               std::optional<double> clipDuration);
  // `base` with the output's text and detected terms, and its replacements that should replace
  // (with their words as applied terms), each absent when empty.
  static ASRResult applying(const SlidingWindowRescoreOutput& output, const ASRResult& base);

 private:
  using Lock = std::unique_lock<std::mutex>;
  struct Decoded {
    TokenList tokens;
    std::string text;
  };

  // Under the processing lock.
  Decoded decode(std::span<const float> samples);
  TokenList decodedTokens(std::span<const float> samples);
  TokenList transcribeWindow(std::span<const float> samples, std::int64_t chunkStart, std::int64_t chunkEnd);
  std::string transcribeLocked(std::span<const float> samples);

  const AppLogger logger_{"UnifiedOffline"};
  const AudioConverter audioConverter_;
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  const UnifiedBatchLayout layout_;

  std::mutex processingMutex_;
  // Written and read under the processing lock.
  UnifiedModelSet models_;

  mutable std::mutex stateMutex_;
  std::vector<float> bufferedSamples_;
  std::string lastTranscript_;
  PartialTranscriptCallback partialCallback_;
  std::shared_ptr<SlidingWindowVocabularyRescoring> vocabularyBoosting_;
  std::shared_ptr<platform::MLModelConfiguration> mlConfiguration_;
};

}  // namespace sonarelle
