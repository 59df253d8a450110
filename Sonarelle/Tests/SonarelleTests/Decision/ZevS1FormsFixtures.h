// Builder-made forms models for the tests of ZevS1FormsManager. The good model scores what a test
// can work out from the texts: logit i = option_mask_i × the number of positions p < 96 where
// byte p of option i is present and equals byte p of the context; "probabilities" is the softmax
// of the logits over the live slots, exactly 0 on padded slots. Each bad variant breaks one term
// of the contract, at creation or at scoring.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ModelRuntime/MLModelDescription.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"

namespace sonarelle::testing {

enum class FormsVariant {
  good,
  paddedProbability,     // slot 31's probability 0.001
  infinitePaddedLogit,   // slot 31's logit −∞
  nanLogit,              // slot 0's logit NaN
  probabilityAboveOne,   // slot 0's probability + 1.5
  rankOneProbabilities,  // "probabilities" of shape [32]
  float16Logits,         // "logits" Float16
  extraInput,            // a fourth input "temperature"
  missingInput,          // no "option_mask"
  float32Mask,           // "option_mask" Float32
};

// Writes the model to `path`, a compiled directory or, with `asPackage`, a package.
std::filesystem::path writeFormsModel(const std::filesystem::path& path, FormsVariant variant = FormsVariant::good,
                                      bool asPackage = false);

// The description of the model contract, for doubles.
platform::MLModelDescription formsDescription();

// A double of the contract that returns `logits` and `probabilities` (each [1, count]) at every
// call.
std::shared_ptr<platform::MLModelDouble> scriptedFormsModel(std::vector<float> logits, std::vector<float> probabilities);

// The logit the good model gives `option` for `context`.
float expectedFormsLogit(const std::string& context, const std::string& option);

}  // namespace sonarelle::testing
