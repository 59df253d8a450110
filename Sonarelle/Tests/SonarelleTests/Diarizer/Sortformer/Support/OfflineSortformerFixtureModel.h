// Stand-ins for the offline Sortformer model. The fixture model is written with the model
// builder as a real compiled model (or package) with the real features:
//
//   inputs  "mel"           Float32 [1, 128, 3072]  feature-major log-mel frames
//           "mel_length"    Int32   [1]
//   output  "speaker_preds" Float32 [1, outputFrames, 4]: slot k of output frame f is
//           sigmoid(kFixtureGain · (e_k − kFixtureThreshold)), e_k the mean of band group k
//           (bands 32k … 32k + 31) over mel frames 8f … 8f + 7, where frames past mel_length
//           count as the front end's log floor; 0 when 8f ≥ mel_length.
//
// So the voices of SortformerTestAudio.h light slots 0–3 exactly as in the streaming fixture.
// rotatingSlots wraps a model so that its n-th window (from 0) comes out with slot k moved to
// slot (k + n) mod 4, which only a correct stitcher undoes. OfflineWindowRecorder records what
// each window fed the model.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "Diarizer/Sortformer/OfflineSortformerModels.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"

namespace sonarelle::testing {

struct OfflineSortformerFixtureOptions {
  int outputFrames = 384;                      // 383 makes "speaker_preds" too short
  std::string outputName = "speaker_preds";    // another name makes it missing
};

// writeOfflineSortformerFixtureModel writes the model at `path` (a compiled directory ending in
// ".mlmodelc", anything else a package) and returns `path`.
std::filesystem::path writeOfflineSortformerFixtureModel(
    const std::filesystem::path& path, const OfflineSortformerFixtureOptions& options = {});

// The fixture model written under `directory` and loaded on the CPU, in models for `config`.
OfflineSortformerModels loadOfflineSortformerFixtureModels(
    const std::filesystem::path& directory,
    const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1(),
    const OfflineSortformerFixtureOptions& options = {});

// A model that answers like `inner`, with window n's slots rotated by n and its values scaled
// by damping^n (windows counted from the wrapper's first answer), so windows that cover the
// same frames disagree; it fails like any FaultInjectingModel when told to.
std::shared_ptr<platform::FaultInjectingModel> rotatingSlots(
    std::shared_ptr<platform::MLModel> inner, float damping = 1);
// What rotatingSlots makes of `value` in window `window`.
float dampedBy(float value, float damping, int window);

// OfflineWindowRecorder answers like `inner` or, without one, with "speaker_preds" of
// [1, 384, 4] all 0.1 × (n + 1) in window n. It records every window's "mel_length" and the
// first and last valid mel frames it was given (128 values each, empty for no frame).
class OfflineWindowRecorder : public platform::MLModel {
 public:
  struct Window {
    int melLength = 0;
    std::vector<float> firstFrame;
    std::vector<float> lastFrame;
  };

  explicit OfflineWindowRecorder(std::shared_ptr<platform::MLModel> inner = nullptr);

  std::vector<Window> windows() const;
  // The value every slot of every frame of window n holds without an inner model.
  static float constantOf(int window) { return 0.1f * static_cast<float>(window + 1); }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

 private:
  std::shared_ptr<platform::MLModel> inner_;
  mutable std::mutex mutex_;
  std::vector<Window> windows_;
};

}  // namespace sonarelle::testing
