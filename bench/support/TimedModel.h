// TimedModel forwards every prediction to the model it wraps and adds up their wall time, so a
// benchmark can tell the time spent inside models from the time its code spends around them.
// Safe to share between threads like the model it wraps.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "ModelRuntime/MLModel.h"

namespace benchmark_support {

class TimedModel : public platform::MLModel {
 public:
  explicit TimedModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)) {}
  double seconds() const { return static_cast<double>(nanoseconds_.load()) * 1e-9; }
  long calls() const { return calls_.load(); }
  void reset() {
    nanoseconds_ = 0;
    calls_ = 0;
  }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override {
    return timed([&] { return state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options); });
  }
  std::shared_ptr<platform::MLFeatureProvider> predictAsync(const platform::MLFeatureProvider& input,
                                                            platform::MLState*,
                                                            const platform::MLPredictionOptions& options) override {
    return timed([&] { return inner_->predictionAsync(input, options); });
  }

 private:
  template <typename Body>
  std::shared_ptr<platform::MLFeatureProvider> timed(Body body) {
    const auto start = std::chrono::steady_clock::now();
    auto output = body();
    nanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    ++calls_;
    return output;
  }
  std::shared_ptr<platform::MLModel> inner_;
  std::atomic<long> nanoseconds_{0};
  std::atomic<long> calls_{0};
};

}  // namespace benchmark_support
