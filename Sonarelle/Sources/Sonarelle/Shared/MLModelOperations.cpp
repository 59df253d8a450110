#include "Shared/MLModelOperations.h"

namespace sonarelle {

std::shared_ptr<platform::MLFeatureProvider> compatPrediction(
    platform::MLModel& model, const platform::MLFeatureProvider& input,
    const platform::MLPredictionOptions& options) {
  return model.predictionAsync(input, options);
}

}  // namespace sonarelle
