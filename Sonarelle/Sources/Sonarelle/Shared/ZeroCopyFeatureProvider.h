// ZeroCopyFeatureProvider feeds a model from arrays that already exist: a fixed map of feature
// values that wraps the arrays without copying them. Refilling a wrapped array changes what the
// provider returns, so refill only after the prediction that reads it has returned. Immutable,
// readable from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ModelRuntime/MLDictionaryFeatureProvider.h"

namespace sonarelle {

class ZeroCopyFeatureProvider : public platform::MLDictionaryFeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, platform::MLFeatureValue> features);

  const std::map<std::string, platform::MLFeatureValue>& features() const { return dictionary(); }

  // chain returns a provider whose only feature is the source's `outputName` value under the
  // name `to`, or null when the source has no such value.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const platform::MLFeatureProvider& from,
                                                        const std::string& outputName,
                                                        const std::string& to);
};

}  // namespace sonarelle
