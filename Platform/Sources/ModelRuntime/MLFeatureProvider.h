// MLFeatureProvider is what a model reads its inputs from and returns its outputs in: a set of
// names and a value per name. The model reads a provider through these two calls on every
// prediction, so an implementation may change what it answers between predictions. Providers
// are read from any thread and must not change while a prediction reads them.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "ModelRuntime/MLFeatureValue.h"

namespace platform {

class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;

  // featureNames is the set of names the provider has a value for.
  virtual std::set<std::string> featureNames() const = 0;
  // featureValue is the value under `featureName`, or nothing when the provider has none.
  virtual std::optional<MLFeatureValue> featureValue(const std::string& featureName) const = 0;
};

}  // namespace platform
