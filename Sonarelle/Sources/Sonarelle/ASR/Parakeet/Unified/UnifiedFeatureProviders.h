// The inputs of the three unified models as feature providers. The encoder's names are matched
// exactly; the decoder and joint providers tell their fixed names apart by length and first
// letter, which is all their sets need.
//   encoder:        "mel" [1, mels, frames] Float32, "mel_length" [1] Int32, optionally
//                   "prompt_id" [1] Int32 (multilingual family only)
//   decoder:        "targets" [1, 1] Int32, "target_length" [1] Int32, "h_in" / "c_in"
//                   [layers, 1, hidden] Float32
//   joint decision: "encoder_step" [1, D, 1], "decoder_step" (the decoder's "decoder" output)
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

class UnifiedEncoderFeatureProvider : public platform::MLFeatureProvider {
 public:
  using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;

  UnifiedEncoderFeatureProvider(ArrayPtr mel, ArrayPtr melLength, ArrayPtr promptId = nullptr);

  // "mel", "mel_length", and "prompt_id" only with a prompt.
  std::set<std::string> featureNames() const override { return featureNames_; }
  std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::set<std::string> featureNames_;
  platform::MLFeatureValue mel_;
  platform::MLFeatureValue melLength_;
  std::optional<platform::MLFeatureValue> promptId_;
};

class UnifiedDecoderFeatureProvider : public platform::MLFeatureProvider {
 public:
  using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;

  UnifiedDecoderFeatureProvider(ArrayPtr hIn, ArrayPtr cIn, ArrayPtr targets, ArrayPtr targetLength);

  std::set<std::string> featureNames() const override;
  // Seven letters: targets; four: h_in when it starts with "h", else c_in; else target_length.
  std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  platform::MLFeatureValue hIn_;
  platform::MLFeatureValue cIn_;
  platform::MLFeatureValue targets_;
  platform::MLFeatureValue targetLength_;
};

class UnifiedJointDecisionFeatureProvider : public platform::MLFeatureProvider {
 public:
  using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;

  UnifiedJointDecisionFeatureProvider(ArrayPtr encoderStep, ArrayPtr decoderStep);

  std::set<std::string> featureNames() const override;
  // A name starting with "e" gives encoder_step; any other (the empty one too) decoder_step.
  std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  platform::MLFeatureValue encoderStep_;
  platform::MLFeatureValue decoderStep_;
};

}  // namespace sonarelle
