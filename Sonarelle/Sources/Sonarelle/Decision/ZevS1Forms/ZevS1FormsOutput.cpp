/*
 * Checks one prediction's raw values and derives the selected option from them. The checks run in
 * the order size, finiteness, range, padding, and the first that fails throws. After that the live
 * slots are copied to the fields, and a softmax over the live logits alone yields the
 * probabilities that decide the selection.
 */
#include "Decision/ZevS1Forms/ZevS1FormsOutput.h"

#include <algorithm>
#include <cmath>

#include "Decision/ZevS1Forms/ZevS1FormsError.h"
#include "Decision/ZevS1Forms/ZevS1FormsManager.h"

namespace sonarelle {

namespace {

bool allFinite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

ZevS1FormsOutput::ZevS1FormsOutput(const std::vector<float>& modelLogits,
                                   const std::vector<float>& modelProbabilities, int optionCount) {
  constexpr std::size_t kSlots = ZevS1FormsManager::maximumOptions;
  if (optionCount < 2 || optionCount > ZevS1FormsManager::maximumOptions || modelLogits.size() != kSlots ||
      modelProbabilities.size() != kSlots) {
    throw ZevS1FormsError::invalidOutput("Unexpected output size");
  }
  // Has to come before the range check: comparisons with NaN are false, so a NaN would pass as a
  // probability there.
  if (!allFinite(modelLogits) || !allFinite(modelProbabilities)) {
    throw ZevS1FormsError::invalidOutput("Model outputs contain a nonfinite value");
  }
  if (std::any_of(modelProbabilities.begin(), modelProbabilities.end(), [](float p) { return p < 0.0f || p > 1.0f; })) {
    throw ZevS1FormsError::invalidOutput("Probabilities must be between zero and one");
  }
  const auto live = static_cast<std::size_t>(optionCount);
  // With 3 options, slots 3 to 31 must equal 0 exactly; there is no tolerance.
  if (std::any_of(modelProbabilities.begin() + static_cast<std::ptrdiff_t>(live), modelProbabilities.end(),
                  [](float p) { return p != 0.0f; })) {
    throw ZevS1FormsError::invalidOutput("Padded options received probability mass");
  }

  logits.assign(modelLogits.begin(), modelLogits.begin() + static_cast<std::ptrdiff_t>(live));
  rawProbabilities.assign(modelProbabilities.begin(), modelProbabilities.begin() + static_cast<std::ptrdiff_t>(live));
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum is at
  // least 1. Logits 1000 and 999 give 1 and about 0.368, hence about 0.731 and 0.269.
  const double maximum = *std::max_element(logits.begin(), logits.end());
  std::vector<double> exponentials(live);
  double sum = 0;
  for (std::size_t i = 0; i < live; ++i) {
    exponentials[i] = std::exp(static_cast<double>(logits[i]) - maximum);
    sum += exponentials[i];
  }
  probabilities.resize(live);
  // Rounded to float before the selection, so two options that differ only in double precision can
  // become equal here and count as a tie.
  for (std::size_t i = 0; i < live; ++i) probabilities[i] = static_cast<float>(exponentials[i] / sum);
  // max_element keeps the first of equal values.
  selectedIndex = static_cast<int>(std::max_element(probabilities.begin(), probabilities.end()) - probabilities.begin());
}

}  // namespace sonarelle
