// LSEENDInput is the one object an LS-EEND model step reads: the mel window, the validity mask
// and the six caches of an LSEENDState as model inputs, with the model's cache outputs bound
// (output backings) to those same tensors, so each prediction leaves the next step's caches in
// place without a copy. The owner refills the window, the mask and warmupFrames before every
// step and reuses the object for the whole stream.
//
//   inputs   "features"   Float32 [1, melFrames, nMels]  normalised log-mel frames
//            "valid_mask" Float32 [chunkSize]            1 = valid output frame, 0 = start-up
//            "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"
//   backings "probs" → outputProbs, Float32 [1, chunkSize, maxSpeakers], 64-byte aligned;
//            "<cache>_new" → the tensor behind input "<cache>"
//
// Threading: no lock of its own; its owner serialises filling and predicting.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "Diarizer/LS-EEND/LSEENDMetadata.h"
#include "Diarizer/LS-EEND/LSEENDState.h"
#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLPredictionOptions.h"

namespace sonarelle {

class LSEENDInput : public platform::MLFeatureProvider {
 public:
  // Allocates the window, mask and probability tensors, and a zeroed state when none is given,
  // then binds the backings. Allocation errors pass through.
  explicit LSEENDInput(const LSEENDMetadata& metadata,
                       std::optional<LSEENDState> state = std::nullopt);

  const LSEENDState& state() const { return state_; }
  // setState replaces the caches and rebinds the backings.
  void setState(LSEENDState state);
  // modifyState lets `change` work on the state in place, then rebinds the backings.
  void modifyState(const std::function<void(LSEENDState&)>& change);
  // resetState zeroes the caches in place; the bindings stay valid.
  void resetState();

  // loadInputs copies the mask, then the mel window, each after checking its element count
  // (LSEENDError::invalidInputSize "Input size mismatch: new=<offered> expected=<expected>"; a
  // failed mel check leaves the new mask in place). warmupFrames becomes the given count, or the
  // number of zeros in the mask.
  void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                  std::optional<int> warmupFrames = std::nullopt);

  const std::shared_ptr<platform::MLMultiArray>& melFeatures() const { return melFeatures_; }
  const std::shared_ptr<platform::MLMultiArray>& decoderMask() const { return decoderMask_; }
  const std::shared_ptr<platform::MLMultiArray>& outputProbs() const { return outputProbs_; }
  // setOutputProbs binds "probs" to another array of the same shape (a layout a model needs).
  void setOutputProbs(std::shared_ptr<platform::MLMultiArray> outputProbs);
  const platform::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

  // Leading output frames of the current step to drop.
  int warmupFrames() const { return warmupFrames_; }
  void setWarmupFrames(int frames) { warmupFrames_ = frames; }

  // Exactly the eight input names; nothing for any other name.
  std::set<std::string> featureNames() const override;
  std::optional<platform::MLFeatureValue> featureValue(
      const std::string& featureName) const override;

 private:
  void bindOutputs();

  LSEENDState state_;
  std::shared_ptr<platform::MLMultiArray> melFeatures_;
  std::shared_ptr<platform::MLMultiArray> decoderMask_;
  std::shared_ptr<platform::MLMultiArray> outputProbs_;
  platform::MLPredictionOptions predictionOptions_;
  int warmupFrames_ = 0;
};

}  // namespace sonarelle
