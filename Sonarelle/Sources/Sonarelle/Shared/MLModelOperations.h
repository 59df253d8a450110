// Operations the toolkit adds to loaded models.
#pragma once

#include <memory>

#include "ModelRuntime/MLModel.h"

namespace sonarelle {

// compatPrediction awaits the model's asynchronous prediction with the same arguments and returns
// its result or throws its error.
std::shared_ptr<platform::MLFeatureProvider> compatPrediction(
    platform::MLModel& model, const platform::MLFeatureProvider& input,
    const platform::MLPredictionOptions& options);

}  // namespace sonarelle
