/*
 * Forwards predictions to the model and unwraps array outputs by name.
 */
#include "Shared/MLModelOperations.h"

namespace sonarelle {

std::shared_ptr<platform::MLFeatureProvider> compatPrediction(
    platform::MLModel& model, const platform::MLFeatureProvider& input,
    const platform::MLPredictionOptions& options) {
  return model.predictionAsync(input, options);
}

std::shared_ptr<platform::MLMultiArray> multiArrayFeature(
    const platform::MLFeatureProvider& provider, const std::string& name) {
  const auto value = provider.featureValue(name);
  // The value is tested before it is used, so an absent name yields null instead of a dereference.
  return value ? value->multiArrayValue() : nullptr;
}

}  // namespace sonarelle
