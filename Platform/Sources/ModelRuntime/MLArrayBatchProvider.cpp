/*
 * Serves batch entries from a vector of shared providers, so a returned entry stays alive
 * independently of the batch; the index range is a precondition checked by assert.
 */
#include "ModelRuntime/MLArrayBatchProvider.h"

#include <cassert>

namespace platform {

MLArrayBatchProvider::MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>> array)
    : array_(std::move(array)) {}

int MLArrayBatchProvider::count() const { return static_cast<int>(array_.size()); }

std::shared_ptr<MLFeatureProvider> MLArrayBatchProvider::features(int index) const {
  assert(index >= 0 && index < count() && "batch index out of range");
  return array_[static_cast<std::size_t>(index)];
}

}  // namespace platform
