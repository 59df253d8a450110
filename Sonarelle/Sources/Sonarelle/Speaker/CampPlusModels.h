// CampPlusModels is the model pair of the CAM++ speaker embedder, and the operations that find,
// download and load it. The models live in <models root>/campplus, the catalogue folder of the
// hub repository "campplus-coreml", as "CamPlusPreprocessor_v2.mlmodelc" and
// "CamPlusPlus_v2.mlmodelc"; a package of the same name (".mlpackage") is compiled at load time
// when the compiled model is missing, and the compiled copy is not kept. The models root is
// <Application Support>/Sonarelle/Models, or <temporary>/Sonarelle/Models without an Application
// Support directory.
//
// Model interfaces:
//   preprocessor     "waveform" Float32 [1, N] (samples × 32,768) → "features" Float32 [1, T, 80]
//   embedding model  "feats" (the mean-subtracted features) → "embedding" (192 values)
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

class CampPlusModels {
 public:
  CampPlusModels(std::shared_ptr<platform::MLModel> preprocessor, std::shared_ptr<platform::MLModel> model);

  const std::shared_ptr<platform::MLModel>& preprocessor() const { return preprocessor_; }
  const std::shared_ptr<platform::MLModel>& model() const { return model_; }

  // download makes the model folder complete and returns it: nothing is fetched when both
  // compiled models are present, unless `force`, which deletes the folder first (ignoring a
  // failure to delete) and downloads the repository again. Throws the hub's errors.
  static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = {});
  // load loads the preprocessor on the CPU and the embedding model on the CPU and GPU from
  // `folder`. Throws ASRError::processingFailed "CAM++ model not found: <name>" when neither form
  // of a model exists, and compile and load errors unchanged.
  static CampPlusModels load(const std::filesystem::path& folder);
  // download(false), then load.
  static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
  // Both compiled models exist in `folder`.
  static bool modelsExist(const std::filesystem::path& folder);

 private:
  std::shared_ptr<platform::MLModel> preprocessor_;
  std::shared_ptr<platform::MLModel> model_;
};

}  // namespace sonarelle
