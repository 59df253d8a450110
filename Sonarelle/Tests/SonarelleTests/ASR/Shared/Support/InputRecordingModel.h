// InputRecordingModel answers exactly like the model it wraps and records what each call was
// given: every input array's shape and, for one-element arrays (lengths, query ids), its value.
// Safe to share between threads. Header-only; link SonarelleAsrTestSupport.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle::testing {

class InputRecordingModel : public platform::MLModel {
 public:
  struct Input {
    std::vector<int> shape;
    double value = 0;  // element 0 of a one-element array
  };
  using Call = std::map<std::string, Input>;

  explicit InputRecordingModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    Call call;
    for (const std::string& name : input.featureNames()) {
      const auto array = input.featureValue(name)->multiArrayValue();
      if (array) call[name] = {array->shape(), array->count() == 1 ? (*array)[0] : 0.0};
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    return inner_->prediction(input, options);
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace sonarelle::testing
