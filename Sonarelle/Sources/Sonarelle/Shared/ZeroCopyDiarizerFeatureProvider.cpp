/*
 * Builds model inputs by placing existing feature values under the names the next model expects.
 * One factory passes an earlier model's output on, and the other pairs waveforms with masks for a
 * batch; both hand a finished map to the base class, which serves the lookups.
 */
#include "Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>

namespace sonarelle {

using platform::MLFeatureValue;

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(
    std::map<std::string, MLFeatureValue> features)
    : MLDictionaryFeatureProvider(std::move(features)) {}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::MLFeatureProvider& from, const std::string& outputName, const std::string& to,
    std::map<std::string, MLFeatureValue> additionalFeatures) {
  auto value = from.featureValue(outputName);
  // Checked before the map is touched; callers must test for null before predicting.
  if (!value) return nullptr;
  // Assignment rather than insert, because insert would keep an existing entry of that name.
  additionalFeatures[to] = std::move(*value);
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>>
ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& masks) {
  // Bounding by the shorter list keeps both indexings below in range.
  const std::size_t pairs = std::min(waveforms.size(), masks.size());
  std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
  providers.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"waveform", MLFeatureValue(waveforms[i])},
                                              {"mask", MLFeatureValue(masks[i])}}));
  }
  return providers;
}

}  // namespace sonarelle
