// LFM3AudioInputs is the input provider of every Core ML model of the audio language-model
// recogniser. It is built once over the model's preallocated arrays; between predictions an
// owner can swap the array under a name (a cache the last call returned, say) without building
// a new provider, and the runtime sees the swap because it reads the provider on every call.
//
// Not thread-safe: one owner fills the arrays, swaps them and runs one prediction at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"

namespace platform {
class MLMultiArray;
}

namespace sonarelle {

class LFM3AudioInputs : public platform::MLFeatureProvider {
 public:
  // Wraps each array in a feature value under its name; the names become featureNames.
  explicit LFM3AudioInputs(std::map<std::string, std::shared_ptr<platform::MLMultiArray>> arrays);

  // set stores `array` under `name` unless that very array object is stored there already.
  // featureNames stays as it was made, so callers only set names given at creation.
  void set(std::shared_ptr<platform::MLMultiArray> array, const std::string& name);

  // The names given at creation.
  std::set<std::string> featureNames() const override;
  // The value stored under `featureName`, or nothing.
  std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::map<std::string, platform::MLFeatureValue> values_;
  std::set<std::string> featureNames_;
};

}  // namespace sonarelle
