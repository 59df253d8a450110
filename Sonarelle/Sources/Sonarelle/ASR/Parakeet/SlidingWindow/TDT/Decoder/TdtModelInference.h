// TdtModelInference runs the joint network for one decoding step on inputs the decoder prepared
// in place, turns a prediction-network output into the joint's decoder-step layout, and reads
// typed lists out of model outputs. One value and its prediction options serve one decode at a
// time: every call rewrites the options' output backings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/MLPredictionOptions.h"

namespace sonarelle {

struct EncoderFrameView;
class ReusableJointInputProvider;

// What the joint network decided for one frame.
struct TdtJointDecision {
  int token = 0;                              // "token_id"
  float probability = 0;                      // "token_prob", as the model gave it
  int durationBin = 0;                        // "duration", an index into TdtConfig::durationBins
  std::optional<std::vector<int>> topKIds{};  // "top_k_ids", only when asked for
  std::optional<std::vector<float>> topKLogits{};  // "top_k_logits", the same length

  friend bool operator==(const TdtJointDecision&, const TdtJointDecision&) = default;
};

struct TdtModelInference {
  // Shared by every prediction-network and joint call of one decode; never null.
  std::shared_ptr<platform::MLPredictionOptions> predictionOptions =
      std::make_shared<platform::MLPredictionOptions>();

  // runJointPrepared copies frame `timeIndex` of `encoderFrames` into the encoder step (through
  // encoderDestination, one value every encoderDestinationStride elements), binds the three
  // buffers as the outputs "token_id" (Int32 [1, 1, 1]), "token_prob" (Float32) and "duration"
  // (Int32), and runs `model` on `inputProvider`, whose decoder step the caller has prepared.
  // With needsTopK it also reads "top_k_ids" and "top_k_logits", which must come both or
  // neither, of equal lengths. Throws ASRError::processingFailed for a bad frame or output, and
  // the model's own error unchanged.
  TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex,
                                    platform::MLModel& model, float* encoderDestination,
                                    int encoderDestinationStride,
                                    const ReusableJointInputProvider& inputProvider,
                                    const std::shared_ptr<platform::MLMultiArray>& tokenIdBacking,
                                    const std::shared_ptr<platform::MLMultiArray>& tokenProbBacking,
                                    const std::shared_ptr<platform::MLMultiArray>& durationBacking,
                                    bool needsTopK) const;

  // normalizeDecoderProjection copies a prediction-network output, Float32 [1, 640, 1] or
  // [1, 1, 640] with any strides, into `destination` (Float32, exactly [1, 640, 1]) and returns
  // it; without a destination it fills and returns a new aligned one. Throws
  // ASRError::processingFailed for any other projection or destination.
  static std::shared_ptr<platform::MLMultiArray> normalizeDecoderProjection(
      const platform::MLMultiArray& projection,
      std::shared_ptr<platform::MLMultiArray> destination = nullptr);

  // The elements of the Int32 (Float32) array named `key`, in row-major order through its
  // strides; nothing when the provider holds no array of that name. Throws
  // ASRError::processingFailed for an array of another type.
  static std::optional<std::vector<int>> extractInt32Array(
      const platform::MLFeatureProvider& provider, const std::string& key);
  static std::optional<std::vector<float>> extractFloat32Array(
      const platform::MLFeatureProvider& provider, const std::string& key);
};

}  // namespace sonarelle
