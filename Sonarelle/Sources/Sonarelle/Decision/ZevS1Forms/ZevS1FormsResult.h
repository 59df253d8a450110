// ZevS1FormsResult is what a caller of the forms decision model receives: the chosen option and
// the scores of every option, one entry per option in the caller's order.
#pragma once

#include <string>
#include <vector>

namespace sonarelle {

struct ZevS1FormsResult {
  int selectedIndex = 0;
  std::string selectedOption;           // the caller's text of the chosen option, unchanged
  std::vector<float> probabilities;     // softmax of the logits over the options
  std::vector<float> rawProbabilities;  // the model's own probabilities
  std::vector<float> logits;
  bool contextWasTruncated = false;
  std::vector<int> truncatedOptionIndices;
};

}  // namespace sonarelle
