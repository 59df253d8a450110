// MLBatchProvider is an ordered list of feature providers, the input and the result of a batch
// prediction.
#pragma once

#include <memory>

#include "ModelRuntime/MLFeatureProvider.h"

namespace platform {

class MLBatchProvider {
 public:
  virtual ~MLBatchProvider() = default;

  virtual int count() const = 0;
  // features is entry `index` (precondition: 0 ≤ index < count()).
  virtual std::shared_ptr<MLFeatureProvider> features(int index) const = 0;
};

}  // namespace platform
