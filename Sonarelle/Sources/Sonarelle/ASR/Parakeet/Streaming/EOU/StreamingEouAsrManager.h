// StreamingEouAsrManager transcribes live 16 kHz audio with the Parakeet EOU models: a
// cache-aware streaming encoder, the RNNT decoder and a joint network whose vocabulary holds an
// end-of-utterance token. Audio is cut into overlapping windows of one StreamingChunkSize; each is
// encoded with the caches of the previous one and decoded greedily. The transcript since the
// last reset goes to a partial-transcript callback; an end of utterance that no token follows
// for eouDebounceMs is confirmed once, timed and reported to an end-of-utterance callback.
//
// Threading: processing calls (loads, processing, finish, reset, cleanup) run one at a time; a
// second waits for the first. appendAudio, injectSilence and the getters take only the state
// lock and may run while a chunk's predictions run. Callbacks are called with no lock held, so
// they may read the transcript; they must be safe to call from any thread.
//
// A chunk that fails leaves the recogniser as it was before the chunk: its caches, tokens,
// times, pieces and features are committed only when the whole chunk succeeds, and it stays
// buffered, so a retry gives what an uninterrupted run gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/Streaming/EOU/RnntDecoder.h"
#include "ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"
#include "ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "ASR/Parakeet/Streaming/StreamingSampleBuffer.h"
#include "ASR/Parakeet/Streaming/Tokenizer.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/AudioMelSpectrogram.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

class StreamingEouAsrManager : public StreamingAsrManager,
                               public StreamingAsrTokenTimestampProvider,
                               public StreamingAsrRawTokenProvider,
                               public StreamingAsrEouProvider {
 public:
  using Callback = std::function<void(const std::string& transcript)>;

  explicit StreamingEouAsrManager(platform::MLModelConfiguration configuration = {},
                                  StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                  int eouDebounceMs = 1280, bool debugFeatures = false);

  // "Parakeet EOU 120M (<durationMs>ms)".
  std::string displayName() const override;

  // loadModels(nullopt, nullopt, {}).
  void loadModels() override;
  // Loads "streaming_encoder", "decoder", "joint_decision" and "vocab.json" of `folder`, and the
  // fused decoder and joint when SONEL_EOU_FUSED is exactly "1" and the folder has it; zeroes
  // the caches and empties the audio buffer. The transcript and counters stay.
  void loadModels(const std::filesystem::path& folder);
  // Downloads what is missing into <base>/<repository folder> (base: <Application Support>/
  // Sonarelle/Models/parakeet-eou-streaming) and loads it, with one recovery.
  void loadModels(const std::optional<std::filesystem::path>& baseFolder,
                  const std::optional<platform::MLModelConfiguration>& configuration,
                  const DownloadProgressHandler& progressHandler);

  void appendAudio(const platform::AVAudioPCMBuffer& buffer) override;
  // appendAudio, then every whole chunk; always returns empty text.
  std::string process(const platform::AVAudioPCMBuffer& buffer);
  void processBufferedAudio() override;
  // Appends ⌊seconds × 16,000⌋ zeros. Throws ASRError::processingFailed, appending nothing, for
  // a negative or non-finite duration or one over 600 s.
  void injectSilence(double seconds);
  // Every whole chunk, then the rest padded to one chunk; then the buffer is empty. Returns the
  // transcript and clears it with its times, pieces and end-of-utterance times (with a
  // tokenizer; without one returns "" and clears nothing).
  std::string finish() override;
  void reset() override;
  void cleanup() noexcept override;

  void setEouCallback(Callback callback);
  void setPartialCallback(Callback callback);
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  std::string getPartialTranscript() const override;
  std::vector<std::int64_t> getTokenTimestampsMs() const override;
  std::vector<std::string> getRawTokenStrings() const override;
  std::vector<std::int64_t> getEouTimestampsMs() const override;
  // {"count": n, "mel_features": [...]} pretty-printed.
  void saveDebugFeatures(const std::filesystem::path& url) const;

  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool debugFeatures() const { return debugFeatures_; }
  platform::MLModelConfiguration configuration() const;
  bool eouDetected() const;
  int eouDebounceMs() const;
  void setEouDebounceMs(int milliseconds);

  // <Application Support>/Sonarelle/Models/parakeet-eou-streaming.
  static std::filesystem::path defaultCacheDirectory();

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Under the processing lock, without the state lock.
  void processWholeChunks();
  void processChunkAndDecode(const std::vector<float>& chunk);
  // Under the state lock.
  void resetStates();
  std::string transcriptLocked() const;

  const AppLogger logger_{"StreamingEOU"};
  const AudioConverter audioConverter_;
  const StreamingChunkSize chunkSize_;
  const bool debugFeatures_;
  // Used under the processing lock only.
  AudioMelSpectrogram melProcessor_;

  std::mutex processingMutex_;
  mutable std::mutex stateMutex_;
  platform::MLModelConfiguration configuration_;
  int processedChunks_ = 0;
  std::shared_ptr<platform::MLModel> streamingEncoder_;
  std::shared_ptr<platform::MLModel> decoder_;
  std::shared_ptr<platform::MLModel> joint_;
  std::shared_ptr<RnntDecoder> rnntDecoder_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  StreamingSampleBuffer audio_;
  std::vector<int> accumulatedTokenIds_;
  std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
  std::vector<std::string> accumulatedRawTokenStrings_;
  std::vector<std::int64_t> accumulatedEouTimestampsMs_;
  bool eouDetected_ = false;
  Callback eouCallback_;
  Callback partialCallback_;
  int eouDebounceMs_;
  std::optional<std::int64_t> eouFirstDetectedAt_;
  std::int64_t totalSamplesProcessed_ = 0;
  std::vector<float> debugFeatureBuffer_;
  std::shared_ptr<platform::MLMultiArray> preCache_;
  std::shared_ptr<platform::MLMultiArray> cacheLastChannel_;
  std::shared_ptr<platform::MLMultiArray> cacheLastTime_;
  std::shared_ptr<platform::MLMultiArray> cacheLastChannelLen_;
};

}  // namespace sonarelle
