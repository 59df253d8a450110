// ZevS1FormsManager picks one of 2 to 32 option texts for a context text with the forms decision
// model (ZEV-S1-FORMS): the request is encoded as raw UTF-8 bytes (ZevS1FormsInput), the model
// scores every option slot, and its outputs are validated strictly before an option is selected
// (ZevS1FormsOutput).
//
// Life cycle: load from the hub (load(cacheDirectory:…)), from a local compiled model or package
// (load(from:…)), or wrap a loaded model (the constructor validates it); then score as often as
// needed. Nothing is kept between calls.
//
// Model contract, checked when the manager is made:
//   inputs, exactly   "context_ids" Int32 [1, 224], "option_ids" Int32 [1, 32, 96],
//                     "option_mask" Int32 [1, 32]
//   outputs, at least "logits" Float32 [1, 32], "probabilities" Float32 [1, 32]
//
// Threading: an actor; calls to score on one manager run one at a time under its lock, held
// through the prediction.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Decision/ZevS1Forms/ZevS1FormsResult.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"
#include "Shared/Download/ModelHub.h"

namespace platform {
class MLModel;
class URL;
}  // namespace platform

namespace sonarelle {

class ZevS1FormsManager {
 public:
  static constexpr int contextByteLimit = 224;  // context bytes fed to the model
  static constexpr int optionByteLimit = 96;    // bytes fed to the model per option
  static constexpr int maximumOptions = 32;     // option slots of the model

  // Validates `model` against the contract above. Throws ZevS1FormsError::invalidModel
  // "Unexpected input names", or "Unexpected shape or type for <name>" naming the first failing
  // input in name order, then "logits", then "probabilities".
  explicit ZevS1FormsManager(std::shared_ptr<platform::MLModel> model);
  ZevS1FormsManager(const ZevS1FormsManager&) = delete;
  ZevS1FormsManager& operator=(const ZevS1FormsManager&) = delete;

  // Fetches "zev_s1_forms_fp16_options32.mlmodelc" into <root>/zev-s1-forms when needed (root:
  // `cacheDirectory`, else <Application Support>/Sonarelle/Models), loads it and validates it.
  // A model that loads but fails validation is not downloaded again. Hub, load and validation
  // errors pass through.
  static std::shared_ptr<ZevS1FormsManager> load(const std::optional<std::filesystem::path>& cacheDirectory,
                                                 platform::MLComputeUnits computeUnits,
                                                 const DownloadProgressHandler& progressHandler = {});
  // Loads a local ".mlmodelc" directly, or compiles a ".mlpackage" first (from a link-free copy
  // when it holds symbolic links; see ZevS1FormsPackage). Neither the copy nor the compiled model
  // is kept. Throws invalidModel "A local file URL is required" or "Expected a .mlpackage or
  // .mlmodelc URL" (the extension is case-sensitive), and file, compile, load and validation
  // errors unchanged.
  static std::shared_ptr<ZevS1FormsManager> load(const platform::URL& url, platform::MLComputeUnits computeUnits);
  // The last step of the hub load: the manager of the model stored under the model file's name.
  // Throws invalidModel "Downloaded model is missing zev_s1_forms_fp16_options32.mlmodelc" when
  // `models` has none.
  static std::shared_ptr<ZevS1FormsManager> fromHubModels(const ModelHub::LoadedModels& models);

  // Scores `options` for `context`. Throws platform::CancellationError when the calling task is
  // cancelled (before anything runs), the encoding errors of ZevS1FormsInput, invalidOutput
  // "<name> must be float32 [1, 32]" for a missing or misshapen output, the validation errors of
  // ZevS1FormsOutput, and prediction errors unchanged.
  ZevS1FormsResult score(const std::string& context, const std::vector<std::string>& options);

  const std::shared_ptr<platform::MLModel>& model() const { return model_; }

 private:
  static void validateModel(const platform::MLModel& model);
  static std::filesystem::path defaultCacheDirectory();

  const std::shared_ptr<platform::MLModel> model_;
  std::mutex mutex_;
};

}  // namespace sonarelle
