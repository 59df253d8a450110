// VadManager detects voice activity with one recurrent model, the unified voice activity model
// "silero-vad-unified-256ms-v6.2.1.mlmodelc". The model scores 4,096-sample chunks at 16 kHz
// (256 ms), each after the last 64 samples of the chunk before, and carries a 128-value hidden
// and cell state from chunk to chunk. On top of the model step it offers:
//   - chunk results for whole arrays, files and PCM buffers (processAudioSamples, process);
//   - offline speech segmentation into padded segments (segmentSpeech, segmentSpeechAudio);
//   - speech start and end events on a live stream (processStreamingChunk).
//
// Life cycle: a loading initialiser finds the model in the model cache (downloading it when
// missing) or throws; the third initialiser takes a model the caller loaded. The model stays for
// the manager's life. Recurrent and stream state lives in the VadState and VadStreamState values
// callers pass in and get back, so one manager serves any number of streams.
//
// Threading: every operation may be called from any thread. Model steps run one at a time under
// the manager's lock, which is held through the prediction because all steps share the same
// pooled input arrays; segmentation of given results takes no lock.
//
// Model interface (all Float32):
//   inputs  "audio_input" [1, 4160]  64 context samples, then the 4,096 chunk samples
//           "hidden_state" [1, 128], "cell_state" [1, 128]
//   outputs "vad_output"        first element: the speech probability
//           "new_hidden_state"  first 128 elements: the next hidden state
//           "new_cell_state"    first 128 elements: the next cell state
// An output is found by its exact name, else by the first feature whose lower-cased name
// contains it. Outputs of any element type and layout are read element by element.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/Download/DownloadProgress.h"
#include "VAD/SpeechRangeDetection.h"
#include "VAD/VadConfig.h"
#include "VAD/VadResult.h"
#include "VAD/VadSegment.h"
#include "VAD/VadSegmentationConfig.h"
#include "VAD/VadState.h"
#include "VAD/VadStreamResult.h"
#include "VAD/VadStreamState.h"

namespace platform {
class AVAudioPCMBuffer;
class MLModel;
class URL;
}  // namespace platform

namespace sonarelle {

class VadManager {
 public:
  static constexpr int chunkSize = 4096;   // samples per model step
  static constexpr int sampleRate = 16000;  // Hz

  // Loads the model through the model hub from <Application Support>/Sonarelle/Models/silero-vad,
  // downloading what is missing (progress goes to the handler). Throws the hub's errors after
  // its own recovery, and VadError::modelLoadingFailed when the hub returns no such model.
  explicit VadManager(const VadConfig& config = VadConfig::default_(),
                      const DownloadProgressHandler& progressHandler = {});
  // The same with `modelDirectory` in place of <Application Support>/Sonarelle, so the model is
  // cached in <modelDirectory>/Models/silero-vad.
  VadManager(const VadConfig& config, const std::filesystem::path& modelDirectory,
             const DownloadProgressHandler& progressHandler = {});
  // Around a model the caller loaded; its feature names are not checked here (a missing output
  // fails the first step). A null model makes a manager whose steps throw notInitialized.
  VadManager(const VadConfig& config, std::shared_ptr<platform::MLModel> vadModel);

  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  // A model is present.
  bool isAvailable() const { return vadModel_ != nullptr; }
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }

  // ---- Model step ---------------------------------------------------------------------------

  // processChunk scores one chunk after `inputState` (VadState::initial() when absent). The chunk
  // is cut to its first 4,096 samples, or extended by repeating its last sample (zeros when it is
  // empty); the next context is the last 64 of those 4,096. Throws VadError::notInitialized
  // without a model, and VadError::modelProcessingFailed with the description of whatever failed
  // inside the model run (the pool, the prediction, a missing or too short output).
  VadResult processChunk(std::span<const float> chunk,
                         const std::optional<VadState>& inputState = std::nullopt);

  // processAudioSamples gives one result per 4,096 samples (the last chunk may be shorter), the
  // state carried from chunk to chunk from the initial one. The first error is thrown and no
  // partial result is kept. No samples give no results and no model run.
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);

  // process forwards samples to processAudioSamples; a file is read whole at 16 kHz mono, and a
  // buffer taken as it is when already 16 kHz mono Float32, else converted. Reader and converter
  // errors pass through unchanged.
  std::vector<VadResult> process(std::span<const float> samples);
  std::vector<VadResult> process(const platform::URL& url);
  std::vector<VadResult> process(const platform::AVAudioPCMBuffer& buffer);

  // ---- Offline speech segmentation ----------------------------------------------------------

  // segmentSpeech turns chunk results (chunk i from sample i × 4,096) into speech segments in
  // seconds within [0, totalSamples / 16000]. The speech threshold is config().defaultThreshold,
  // or min(negativeThreshold + offset, 1) when a negative threshold is set. No results or
  // totalSamples ≤ 0 give no segments. Never throws.
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results,
                                        std::int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  // The segments of 16 kHz samples: processAudioSamples, then the above. Throws its errors.
  std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                        const VadSegmentationConfig& config);
  // One copy of the samples of each segment, in order.
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                     const VadSegmentationConfig& config);

  // ---- Streaming speech events --------------------------------------------------------------

  // A fresh stream: VadStreamState::initial().
  VadStreamState makeStreamState() const { return VadStreamState::initial(); }

  // processStreamingChunk scores one chunk of a stream (meant to be 4,096 samples; the model step
  // cuts or pads it, but the stream advances by the chunk's own length) and reports the speech
  // start or end it reveals. With `returnSeconds` events carry their time rounded to
  // `timeResolution` decimals. Throws what processChunk throws; `state` is never changed.
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config, bool returnSeconds,
                                        int timeResolution);

 private:
  struct ModelOutput {
    float probability = 0;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
  };

  void loadModel(const std::filesystem::path& baseDirectory,
                 const DownloadProgressHandler& progressHandler);
  float speechThreshold(const VadSegmentationConfig& config) const;
  // The speech ranges of the results, clamped to [0, totalSamples].
  std::vector<SpeechRangeDetection::SampleRange> speechRanges(const std::vector<VadResult>& results,
                                                              std::int64_t totalSamples,
                                                              const VadSegmentationConfig& config) const;
  ModelOutput runModelLocked(std::span<const float, chunkSize> chunk, const VadState& state);

  AppLogger logger_{"VadManager"};
  VadConfig config_;
  AudioConverter audioConverter_{16000, false};
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<platform::MLModel> vadModel_;
  std::mutex mutex_;
};

}  // namespace sonarelle
