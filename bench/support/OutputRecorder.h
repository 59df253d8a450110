// OutputRecorder forwards every prediction to the model it wraps and, while recording is on, keeps
// the columns of one [1, D, T] Float32 output, for a benchmark that sets a network from what
// another one puts out. Needs the Sonarelle library.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ModelRuntime/MLModel.h"
#include "Shared/MLModelOperations.h"

namespace benchmark_support {

class OutputRecorder : public platform::MLModel {
 public:
  OutputRecorder(std::shared_ptr<platform::MLModel> inner, std::string output)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)), output_(std::move(output)) {}
  std::atomic<bool> recording{true};
  std::vector<std::vector<float>> columns;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override {
    auto output = state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
    if (!recording) return output;
    const auto array = sonarelle::multiArrayFeature(*output, output_);
    if (!array || array->shape().size() != 3 || array->dataType() != platform::MLMultiArrayDataType::float32) return output;
    const float* values = static_cast<const float*>(array->dataPointer());
    const int width = array->shape()[1], frames = array->shape()[2];
    for (int t = 0; t < frames; ++t) {
      std::vector<float> column(static_cast<std::size_t>(width));
      for (int d = 0; d < width; ++d) column[static_cast<std::size_t>(d)] = values[t * array->strides()[2] + d * array->strides()[1]];
      columns.push_back(std::move(column));
    }
    return output;
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  std::string output_;
};

}  // namespace benchmark_support
