/*
 * Answers the joint network's lookups by name, wrapping the matching stored array in a new feature
 * value on each call. featureNames and featureValue spell the names separately, so renaming an
 * input means changing both.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.h"

#include <utility>

namespace sonarelle {

ReusableJointInputProvider::ReusableJointInputProvider(
    std::shared_ptr<platform::MLMultiArray> encoderStep,
    std::shared_ptr<platform::MLMultiArray> decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const {
  return {"encoder_step", "decoder_step"};
}

std::optional<platform::MLFeatureValue> ReusableJointInputProvider::featureValue(
    const std::string& featureName) const {
  if (featureName == "encoder_step") return platform::MLFeatureValue(encoderStep_);
  if (featureName == "decoder_step") return platform::MLFeatureValue(decoderStep_);
  return std::nullopt;
}

}  // namespace sonarelle
