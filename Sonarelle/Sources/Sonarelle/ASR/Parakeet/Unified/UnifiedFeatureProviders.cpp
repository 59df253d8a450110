/*
 * Wraps input arrays as named features that a model looks up by name during a prediction. Each
 * provider takes its arrays at construction and afterwards only answers lookups, so new inputs
 * mean a new provider.
 */
#include "ASR/Parakeet/Unified/UnifiedFeatureProviders.h"

namespace sonarelle {

using platform::MLFeatureValue;

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(ArrayPtr mel, ArrayPtr melLength,
                                                             ArrayPtr promptId)
    : featureNames_{"mel", "mel_length"}, mel_(std::move(mel)), melLength_(std::move(melLength)) {
  // Name and value are added together, so without a prompt "prompt_id" is neither listed nor
  // found.
  if (promptId) {
    featureNames_.insert("prompt_id");
    promptId_ = MLFeatureValue(std::move(promptId));
  }
}

std::optional<MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(const std::string& featureName) const {
  if (featureName == "mel") return mel_;
  if (featureName == "mel_length") return melLength_;
  if (featureName == "prompt_id") return promptId_;
  return std::nullopt;
}

UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(ArrayPtr hIn, ArrayPtr cIn, ArrayPtr targets,
                                                             ArrayPtr targetLength)
    : hIn_(std::move(hIn)), cIn_(std::move(cIn)), targets_(std::move(targets)), targetLength_(std::move(targetLength)) {}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
  return {"targets", "target_length", "h_in", "c_in"};
}

std::optional<MLFeatureValue> UnifiedDecoderFeatureProvider::featureValue(const std::string& featureName) const {
  // Among the listed names "targets" has seven letters, "h_in" and "c_in" four and "target_length"
  // thirteen, so length settles all but the two states. A new input of four or seven letters would
  // be answered with one of these arrays, so extend this together with featureNames().
  if (featureName.size() == 7) return targets_;
  if (featureName.size() == 4) return featureName.front() == 'h' ? hIn_ : cIn_;
  return targetLength_;
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(ArrayPtr encoderStep, ArrayPtr decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
  return {"encoder_step", "decoder_step"};
}

std::optional<MLFeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(const std::string& featureName) const {
  // The empty check has to come first, because front() on an empty string is undefined.
  if (!featureName.empty() && featureName.front() == 'e') return encoderStep_;
  return decoderStep_;
}

}  // namespace sonarelle
