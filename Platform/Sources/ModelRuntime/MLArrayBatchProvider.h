// MLArrayBatchProvider is the batch over a list of providers.
#pragma once

#include <memory>
#include <vector>

#include "ModelRuntime/MLBatchProvider.h"

namespace platform {

class MLArrayBatchProvider : public MLBatchProvider {
 public:
  explicit MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array);
  // Accepts a list of any provider type.
  template <typename Provider>
  explicit MLArrayBatchProvider(const std::vector<std::shared_ptr<Provider>>& array)
      : array_(array.begin(), array.end()) {}

  const std::vector<std::shared_ptr<MLFeatureProvider>>& array() const { return array_; }

  int count() const override;
  std::shared_ptr<MLFeatureProvider> features(int index) const override;

 private:
  std::vector<std::shared_ptr<MLFeatureProvider>> array_;
};

}  // namespace platform
