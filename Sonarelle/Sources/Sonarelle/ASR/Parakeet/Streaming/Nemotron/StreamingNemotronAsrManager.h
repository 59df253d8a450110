// StreamingNemotronAsrManager transcribes live 16 kHz English audio with the Nemotron 0.6B
// cache-aware streaming models: an int8 encoder carrying channel and time caches from call to
// call, an LSTM prediction network and a joint network (or one fused model doing both). Audio is
// cut into non-overlapping chunks of config().chunkSamples(); each chunk's log-mel frames are
// joined with the last frames of the one before, encoded once and decoded greedily (at most ten
// tokens a frame). The transcript of the current utterance goes to a partial-transcript callback
// after every chunk that adds tokens; finish() flushes the tail and returns the text.
//
// Threading: processing calls (loads, processing, finish, reset, cleanup) run one at a time; a
// second waits for the first. appendAudio and the getters take only the state lock and may run
// while a chunk's predictions run. The callback is called with no lock held.
//
// A chunk that fails leaves the recogniser as it was before it: caches, mel cache, tokens,
// timings and decoder state are committed only when the whole chunk succeeds, and the chunk stays
// buffered.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "ASR/Parakeet/Streaming/StreamingAsrManager.h"
#include "ASR/Parakeet/Streaming/StreamingSampleBuffer.h"
#include "ASR/Parakeet/Streaming/Tokenizer.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

class StreamingNemotronAsrManager : public StreamingAsrManager {
 public:
  // Absent configuration: CPU and Neural Engine, low-precision accumulation allowed.
  explicit StreamingNemotronAsrManager(
      std::optional<platform::MLModelConfiguration> configuration = std::nullopt,
      std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);

  // "Nemotron 0.6B (<chunkMs>ms)".
  std::string displayName() const override;
  NemotronStreamingConfig config() const;
  platform::MLModelConfiguration mlConfiguration() const;

  void loadModels() override;
  // Reads "metadata.json" when present, loads "encoder/encoder_int8.mlmodelc", "decoder",
  // "joint", "decoder_joint" when present (a folder without it clears an earlier fused model)
  // and "tokenizer.json", then probes the encoder. Throws ASRError::encoderInstantiationFailed
  // when the probe sees only zeros.
  void loadModels(const std::filesystem::path& folder);
  // <base>/<repository folder> (base: <Application Support>/Sonarelle/Models) through the hub.
  void loadModels(const std::optional<std::filesystem::path>& baseFolder,
                  const std::optional<platform::MLModelConfiguration>& configuration,
                  const DownloadProgressHandler& progressHandler);

  void appendAudio(const platform::AVAudioPCMBuffer& buffer) override;
  std::string process(const platform::AVAudioPCMBuffer& buffer);
  void processBufferedAudio() override;
  // Every whole chunk, then the rest padded to one chunk; the buffer ends empty. Returns the
  // text and hands the timings over to finishWithTokenTimings.
  std::string finish() override;
  std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
  void reset() override;
  void cleanup() noexcept override;

  void setPartialCallback(PartialTranscriptCallback callback);
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  std::string getPartialTranscript() const override;
  std::vector<TokenTiming> getTokenTimings() const;

 private:
  using Lock = std::unique_lock<std::mutex>;
  using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;

  // Under the processing lock.
  void processWholeChunks();
  void finishLocked();
  void processChunk(const std::vector<float>& chunk);
  bool encoderProducesNonZeroOutput();
  // Under the state lock.
  void resetStates();

  // The pipeline's helpers, on the configuration of the chunk.
  static ArrayPtr prependMelCache(const platform::MLMultiArray& chunkMel, const ArrayPtr& melCache,
                                  const NemotronStreamingConfig& config);
  static ArrayPtr extractMelCache(const platform::MLMultiArray& chunkMel,
                                  const NemotronStreamingConfig& config);

  const AppLogger logger_{"NemotronStreaming"};
  const AudioConverter audioConverter_;
  const std::optional<NemotronChunkSize> requestedChunkSize_;

  std::mutex processingMutex_;
  mutable std::mutex stateMutex_;
  std::optional<NemotronMelExtractor> melExtractor_;  // used under the processing lock
  std::shared_ptr<platform::MLModel> encoder_;
  std::shared_ptr<platform::MLModel> decoder_;
  std::shared_ptr<platform::MLModel> joint_;
  std::shared_ptr<platform::MLModel> decoderJoint_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  NemotronStreamingConfig config_;
  StreamingSampleBuffer audio_;
  std::vector<int> accumulatedTokenIds_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  std::int64_t absoluteFrameBase_ = 0;
  std::vector<TokenTiming> lastFinishTokenTimings_;
  ArrayPtr cacheChannel_;
  ArrayPtr cacheTime_;
  ArrayPtr cacheLen_;
  ArrayPtr melCache_;
  ArrayPtr hState_;
  ArrayPtr cState_;
  int lastToken_ = 1024;
  PartialTranscriptCallback partialCallback_;
  int processedChunks_ = 0;
  platform::MLModelConfiguration mlConfiguration_;
};

}  // namespace sonarelle
