// TimedModel forwards every prediction to a model and adds up the wall time spent in them, so a
// benchmark can tell model time from the time its engine spends around the predictions.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "ModelRuntime/MLModel.h"

namespace benchmark_support {

class TimedModel : public platform::MLModel {
 public:
  explicit TimedModel(std::shared_ptr<platform::MLModel> inner)
      : platform::MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}
  // Seconds spent in predictions so far.
  double seconds() const { return static_cast<double>(nanoseconds_.load()) / 1e9; }
  void resetTime() { nanoseconds_ = 0; }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override {
    const auto start = std::chrono::steady_clock::now();
    auto result = state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
    nanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return result;
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  std::atomic<long long> nanoseconds_{0};
};

}  // namespace benchmark_support
