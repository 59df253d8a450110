/*
 * Wraps existing feature values as a model's input, and can rename one model's output into the
 * next model's only input.
 */
#include "Shared/ZeroCopyFeatureProvider.h"

namespace sonarelle {

ZeroCopyFeatureProvider::ZeroCopyFeatureProvider(
    std::map<std::string, platform::MLFeatureValue> features)
    : MLDictionaryFeatureProvider(std::move(features)) {}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(
    const platform::MLFeatureProvider& from, const std::string& outputName,
    const std::string& to) {
  auto value = from.featureValue(outputName);
  // A missing output is reported as null, not thrown, so callers must check.
  if (!value) return nullptr;
  return std::make_shared<ZeroCopyFeatureProvider>(
      std::map<std::string, platform::MLFeatureValue>{{to, std::move(*value)}});
}

}  // namespace sonarelle
