// ZevS1FormsOutput is one prediction of the forms model, validated, with the option it selects.
// The selection uses the softmax of the live logits, computed in double precision; the model's
// own probabilities are only validated and reported.
#pragma once

#include <vector>

namespace sonarelle {

struct ZevS1FormsOutput {
  int selectedIndex = 0;
  std::vector<float> logits;            // the live options' logits
  std::vector<float> probabilities;     // softmax of `logits`
  std::vector<float> rawProbabilities;  // the model's own probabilities of the live options

  // Validates the model's 32 logits and 32 probabilities for `optionCount` live options and
  // selects the most probable option (the lowest index among equals). Throws
  // ZevS1FormsError::invalidOutput: "Unexpected output size" (count outside 2 … 32 or not 32
  // values), "Model outputs contain a nonfinite value" (any slot), "Probabilities must be between
  // zero and one", "Padded options received probability mass" (a padded slot not exactly 0).
  ZevS1FormsOutput(const std::vector<float>& logits, const std::vector<float>& rawProbabilities,
                   int optionCount);
};

}  // namespace sonarelle
