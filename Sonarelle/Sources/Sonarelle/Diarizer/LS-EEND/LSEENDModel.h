// LSEENDModel is one loaded LS-EEND step model with the geometry it declares: the creator-defined
// metadata entry "config" holds LSEENDMetadata as JSON. predict runs one streaming step on an
// LSEENDInput and returns the speaker probabilities of the step's valid output frames.
//
// Model features: the inputs and backed outputs listed in LSEENDInput.h; "probs" is
// Float32 [1, chunkSize, ≥ maxSpeakers] and must have an innermost stride of 1.
//
// Threading: immutable after loading and shareable; a lock serialises the steps of every stream
// that runs on it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Diarizer/LS-EEND/LSEENDInput.h"
#include "Diarizer/LS-EEND/LSEENDMetadata.h"
#include "ModelNames/LseendModelNames.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class MLModel;
}

namespace sonarelle {

class LSEENDModel {
 public:
  // Loads the model at `modelURL` (a package is compiled first) and reads its geometry. Throws
  // the loader's errors; LSEENDError::initializationFailed "No `config` found in model metadata"
  // without a string "config" entry; the JSON reader's DecodingError unchanged; and
  // initializationFailed "Invalid LS-EEND metadata: <field> = <value>" for a geometry the stack
  // cannot run (LSEENDMetadata::invalidField).
  LSEENDModel(const std::filesystem::path& modelURL, platform::MLComputeUnits computeUnits);
  // The same over a model loaded elsewhere.
  explicit LSEENDModel(std::shared_ptr<platform::MLModel> model);
  LSEENDModel(const LSEENDModel&) = delete;
  LSEENDModel& operator=(const LSEENDModel&) = delete;

  // loadFromHuggingFace loads `variant` at `stepSize` from
  // <cacheDirectory or the default models directory>/<repository folder>/<sub-path>/<file>,
  // downloading the model's folder first when it is missing or incomplete (a ".partial" file
  // beneath it resumes). `progressHandler` is accepted and not called. Throws file-system and
  // download errors, initializationFailed "HF download completed but mlmodelc missing at …" when
  // the model is still incomplete afterwards, and what the constructor throws.
  static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
      ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
      const std::optional<std::filesystem::path>& cacheDirectory,
      platform::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler = {});

  const LSEENDMetadata& metadata() const { return metadata_; }
  const std::shared_ptr<platform::MLModel>& model() const { return model_; }

  // predict runs one step: the caches of `input` are replaced by their successors and the
  // result holds (chunkSize − warmupFrames) × maxSpeakers probabilities, frame-major, of frames
  // warmupFrames … chunkSize − 1 (empty when none). Prediction errors pass through;
  // LSEENDError::inferenceFailed when "probs" has an innermost stride other than 1.
  std::vector<float> predict(LSEENDInput& input);

 private:
  LSEENDMetadata metadata_;
  std::shared_ptr<platform::MLModel> model_;
  std::mutex lock_;
};

}  // namespace sonarelle
