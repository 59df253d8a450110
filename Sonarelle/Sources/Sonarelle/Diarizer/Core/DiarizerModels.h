// DiarizerModels is the loaded model pair of the online diarizer: a powerset segmentation model
// (input "audio" [1, 1, 160000] Float32, output "segments" [1, frames, classes] Float32) and a
// speaker-embedding model (inputs "waveform" [3, 160000] and "mask" [3, frames] Float32, output
// "embedding" with at least 256 Float32 values). Copies share the model objects.
//
// The pair comes from the model cache through the model hub (download, which also loads), or
// from two local compiled model directories.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

struct DiarizerModels {
  std::shared_ptr<platform::MLModel> segmentationModel;
  std::shared_ptr<platform::MLModel> embeddingModel;
  double compilationDuration = 0;  // seconds the loading took

  // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
  static const std::set<std::string>& requiredModelNames();

  // The diarizer's folder under the models directory: <Application Support>/Sonarelle/Models/
  // speaker-diarization.
  static std::filesystem::path defaultModelsDirectory();

  // download loads both models through ModelHub::loadModels, which first downloads what the
  // cache lacks. The models are looked for in <parent of directory>/speaker-diarization (the
  // directory's last component is replaced; default: defaultModelsDirectory()); only the compute
  // units of `configuration` (default: defaultConfiguration()) are used. compilationDuration
  // includes the download. The hub's errors propagate; a result without either model throws
  // DiarizerError::modelDownloadFailed.
  static DiarizerModels download(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});
  // The same as download.
  static DiarizerModels downloadIfNeeded(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});
  // download with `directory`, or defaultModelsDirectory() without one.
  static DiarizerModels load(const std::optional<std::filesystem::path>& directory,
                             const std::optional<platform::MLModelConfiguration>& configuration =
                                 std::nullopt,
                             const DownloadProgressHandler& progressHandler = {});

  // load reads two compiled model directories with `configuration`, or defaultConfiguration(),
  // segmentation first; nothing is compiled. A load error propagates unchanged, and the embedding
  // model is not attempted after the segmentation model failed.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<platform::MLModelConfiguration>& configuration =
                                 std::nullopt);

  // defaultConfiguration allows low-precision accumulation on the GPU and uses the CPU and Neural
  // Engine when the environment holds a variable "CI" (any value, even empty), else all units.
  // The environment is read at every call.
  static platform::MLModelConfiguration defaultConfiguration();
};

// ModelPaths is a plain pair of model locations.
struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

}  // namespace sonarelle
