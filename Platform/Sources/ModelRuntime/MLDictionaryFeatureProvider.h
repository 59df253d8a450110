// MLDictionaryFeatureProvider is the plain provider over a map from name to value, used for
// model inputs built per call and for the outputs a model returns.
#pragma once

#include <map>
#include <string>

#include "ModelRuntime/MLFeatureProvider.h"

namespace platform {

class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary);

  const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }

  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::map<std::string, MLFeatureValue> dictionary_;
};

}  // namespace platform
