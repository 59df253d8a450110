// ZeroCopyDiarizerFeatureProvider is the diarizer's model input: a fixed map of feature values
// that wraps pooled buffers, slices of earlier outputs and state arrays without copying them.
// Refilling a wrapped array changes what the provider returns, so refill only after the
// prediction that reads it has returned. Immutable, readable from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

class ZeroCopyDiarizerFeatureProvider : public platform::MLDictionaryFeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(
      std::map<std::string, platform::MLFeatureValue> features);

  const std::map<std::string, platform::MLFeatureValue>& features() const { return dictionary(); }

  // chain returns a provider over `additionalFeatures` plus the source's `outputName` value
  // under the name `to` (replacing an additional feature of that name), or null when the source
  // has no such value.
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
      const platform::MLFeatureProvider& from, const std::string& outputName,
      const std::string& to,
      std::map<std::string, platform::MLFeatureValue> additionalFeatures = {});

  // batchProvider pairs the lists position by position, up to the shorter one's end, into
  // providers of exactly "waveform" and "mask", in order.
  static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
      const std::vector<std::shared_ptr<platform::MLMultiArray>>& waveforms,
      const std::vector<std::shared_ptr<platform::MLMultiArray>>& masks);
};

}  // namespace sonarelle
