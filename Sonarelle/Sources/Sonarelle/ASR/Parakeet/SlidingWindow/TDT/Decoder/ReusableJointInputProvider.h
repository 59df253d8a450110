// ReusableJointInputProvider is the joint network's input for a whole decode: it exposes two
// arrays the decoder allocates once and refills in place before every joint call, so no input
// is built per step.
#pragma once

#include <memory>

#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

class ReusableJointInputProvider : public platform::MLFeatureProvider {
 public:
  // encoderStep: Float32 [1, encoderHiddenSize, 1]; decoderStep: Float32 [1, 640, 1].
  ReusableJointInputProvider(std::shared_ptr<platform::MLMultiArray> encoderStep,
                             std::shared_ptr<platform::MLMultiArray> decoderStep);

  const std::shared_ptr<platform::MLMultiArray>& encoderStep() const { return encoderStep_; }
  const std::shared_ptr<platform::MLMultiArray>& decoderStep() const { return decoderStep_; }

  // Always {"decoder_step", "encoder_step"}.
  std::set<std::string> featureNames() const override;
  // The encoder step for "encoder_step", the decoder step for "decoder_step", nothing otherwise.
  std::optional<platform::MLFeatureValue> featureValue(
      const std::string& featureName) const override;

 private:
  std::shared_ptr<platform::MLMultiArray> encoderStep_;
  std::shared_ptr<platform::MLMultiArray> decoderStep_;
};

}  // namespace sonarelle
