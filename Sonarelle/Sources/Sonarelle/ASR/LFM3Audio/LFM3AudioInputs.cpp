/*
 * Serves named arrays to a Core ML model from a map of feature values that can be changed between
 * predictions, while the set of names is fixed by the constructor.
 */
#include "ASR/LFM3Audio/LFM3AudioInputs.h"

#include <utility>

#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

LFM3AudioInputs::LFM3AudioInputs(
    std::map<std::string, std::shared_ptr<platform::MLMultiArray>> arrays) {
  for (auto& [name, array] : arrays) {
    featureNames_.insert(name);
    values_.emplace(name, platform::MLFeatureValue(std::move(array)));
  }
}

void LFM3AudioInputs::set(std::shared_ptr<platform::MLMultiArray> array, const std::string& name) {
  const auto stored = values_.find(name);
  // Compares the array objects, not their contents, so handing back the same array skips making a
  // new feature value.
  if (stored != values_.end() && stored->second.multiArrayValue() == array) return;
  values_.insert_or_assign(name, platform::MLFeatureValue(std::move(array)));
}

std::set<std::string> LFM3AudioInputs::featureNames() const { return featureNames_; }

std::optional<platform::MLFeatureValue> LFM3AudioInputs::featureValue(
    const std::string& featureName) const {
  const auto stored = values_.find(featureName);
  if (stored == values_.end()) return std::nullopt;
  return stored->second;
}

}  // namespace sonarelle
