/*
 * Answers both provider calls from one owned map, so the names reported and the values found
 * agree.
 */
#include "ModelRuntime/MLDictionaryFeatureProvider.h"

namespace platform {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(
    std::map<std::string, MLFeatureValue> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& entry : dictionary_) names.insert(entry.first);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(
    const std::string& featureName) const {
  const auto found = dictionary_.find(featureName);
  // A missing name gives nullopt, which differs from a name that is present but holds an invalid
  // value. A found value is returned as a copy, and a multi-array in it still shares its array.
  if (found == dictionary_.end()) return std::nullopt;
  return found->second;
}

}  // namespace platform
