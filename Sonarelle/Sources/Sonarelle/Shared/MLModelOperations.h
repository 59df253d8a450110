// Operations the toolkit adds to loaded models and their outputs.
#pragma once

#include <memory>
#include <string>

#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

// compatPrediction awaits the model's asynchronous prediction with the same arguments and returns
// its result or throws its error.
std::shared_ptr<platform::MLFeatureProvider> compatPrediction(
    platform::MLModel& model, const platform::MLFeatureProvider& input,
    const platform::MLPredictionOptions& options);

// multiArrayFeature returns the array a provider holds under `name`; null when it holds no value
// of that name or the value is not a multi-array.
std::shared_ptr<platform::MLMultiArray> multiArrayFeature(
    const platform::MLFeatureProvider& provider, const std::string& name);

}  // namespace sonarelle
