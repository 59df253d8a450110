// FsmnVadModels is the model pair of the FSMN voice activity detector, and the operations that
// find, download and load it. The models live in <models root>/fsmn-vad, the catalogue folder of
// the hub repository "fsmn-vad-coreml", as "FsmnVadPreprocessor.mlmodelc" and
// "FsmnVad.mlmodelc"; a model package of the same name (".mlpackage") is compiled at load time
// when the compiled model is missing. The models root is <Application Support>/Sonarelle/Models,
// or <temporary>/Sonarelle/Models without an Application Support directory.
//
// Model interfaces:
//   preprocessor  "waveform" Float32 [1, N] (samples × 32,768) → "features" [1, T, 400]
//   scorer        "feats" Float32 [1, B, 400], B one of 512, 1,024, 2,048, 3,072
//                 → "scores" [1, ≥ B, W], element [0, i, 0] frame i's silence probability
//
// The static operations share nothing but the file system and may run on any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

class FsmnVadModels {
 public:
  FsmnVadModels(std::shared_ptr<platform::MLModel> preprocessor,
                std::shared_ptr<platform::MLModel> scorer);

  const std::shared_ptr<platform::MLModel>& preprocessor() const { return preprocessor_; }
  const std::shared_ptr<platform::MLModel>& scorer() const { return scorer_; }

  // The model folder, <models root>/fsmn-vad.
  static std::filesystem::path modelFolder();

  // download makes the model folder complete and returns it: nothing is fetched when both
  // compiled models are present, unless `force`, which deletes the folder first (ignoring a
  // failure to delete) and downloads the repository again. Throws the hub's errors.
  static std::filesystem::path download(bool force = false,
                                        const DownloadProgressHandler& progressHandler = {});
  // load loads the preprocessor on the CPU and the scorer on the CPU and Neural Engine from
  // `folder`. Throws ASRError::processingFailed "FSMN-VAD model not found: <name>" when neither
  // form of a model exists, and compile and load errors unchanged.
  static FsmnVadModels load(const std::filesystem::path& folder);
  // download(false), then load.
  static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
  // Both compiled models exist in `folder`.
  static bool modelsExist(const std::filesystem::path& folder);

 private:
  std::shared_ptr<platform::MLModel> preprocessor_;
  std::shared_ptr<platform::MLModel> scorer_;
};

}  // namespace sonarelle
