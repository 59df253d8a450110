// VesquaManager is the entry to Vesqua voice enhancement: it obtains the model a VesquaConfig
// selects (from the hub's cache, from a directory, or as a loaded model), enhances whole sample
// buffers and audio files, and hands out streams for block-by-block enhancement. A whole-buffer
// call is a fresh stream used once, so its result has exactly the input's length and owes
// nothing to earlier calls.
//
// Audio is 16 kHz mono Float32 throughout.
//
// Threading: the manager holds no lock; concurrent process calls each run their own stream over
// the one shared model, which takes concurrent predictions.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Enhancement/Vesqua/VesquaConfig.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/Download/DownloadProgress.h"
#include "Shared/Download/ModelHub.h"

namespace platform {
class MLModel;
class URL;
}  // namespace platform

namespace sonarelle {

class VesquaStream;

class VesquaManager {
 public:
  static constexpr int sampleRate = 16000;        // Hz
  static constexpr int hopSize = 256;             // samples per model frame (16 ms)
  static constexpr int outputDelaySamples = 256;  // the model's output delay, in samples

  // Loads the configured model from <Application Support>/Sonarelle/Models/vesqua, downloading
  // it when needed. Hub errors pass through; a result without the model throws
  // VesquaError::modelLoadingFailed "<model file> missing after download".
  VesquaManager(VesquaConfig config, const DownloadProgressHandler& progressHandler);
  // Loads the compiled model <modelDirectory>/<model file>. Throws modelLoadingFailed
  // "<path>: <load error>".
  VesquaManager(VesquaConfig config, const std::filesystem::path& modelDirectory);
  // Adopts a loaded model.
  VesquaManager(VesquaConfig config, std::shared_ptr<platform::MLModel> model);

  VesquaManager(const VesquaManager&) = delete;
  VesquaManager& operator=(const VesquaManager&) = delete;

  const VesquaConfig& config() const { return config_; }
  bool isAvailable() const { return model_ != nullptr; }

  // The enhanced samples of `mic` against the time-aligned `reference`, as many as `mic` has.
  // Throws VesquaError::lengthMismatch, notInitialized, the stream's modelLoadingFailed when the
  // model does not fit, and what VesquaStream::enhance and flush throw.
  std::vector<float> process(std::span<const float> mic, std::span<const float> reference);
  // The same against a silent reference.
  std::vector<float> process(std::span<const float> mic);
  // The microphone file enhanced against the reference file (cut or zero-padded to the
  // microphone's length), or against silence without one. Reader errors pass through.
  std::vector<float> process(const platform::URL& micURL, const std::optional<platform::URL>& referenceURL);

  // A new stream over the model, independent of the manager's later calls. Throws
  // notInitialized and the stream's construction errors.
  std::shared_ptr<VesquaStream> makeStream() const;

  // The model stored under the configured model file in a hub result; throws
  // modelLoadingFailed "<model file> missing after download" when there is none.
  static std::shared_ptr<platform::MLModel> hubModel(const ModelHub::LoadedModels& models, const VesquaConfig& config);

 private:
  explicit VesquaManager(VesquaConfig config);

  AppLogger logger_{"Vesqua"};
  const VesquaConfig config_;
  const AudioConverter audioConverter_;
  std::shared_ptr<platform::MLModel> model_;
};

}  // namespace sonarelle
