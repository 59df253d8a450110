// TimedModel forwards every prediction (and makeState) to the model it wraps and adds up their
// wall time, so a benchmark can tell the time spent inside models from the time its code spends
// around them; on request it also keeps when each prediction ended. Safe to share between
// threads like the model it wraps.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
    std::lock_guard lock(endsMutex_);
    ends_.clear();
  }
  // setRecordsCallEnds keeps the end time of every later prediction, for callEnds.
  void setRecordsCallEnds(bool records) { recordsEnds_ = records; }
  std::vector<std::chrono::steady_clock::time_point> callEnds() const {
    std::lock_guard lock(endsMutex_);
    return ends_;
  }
  std::shared_ptr<platform::MLState> makeState() override { return inner_->makeState(); }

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
    const auto end = std::chrono::steady_clock::now();
    nanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    ++calls_;
    if (recordsEnds_) {
      std::lock_guard lock(endsMutex_);
      ends_.push_back(end);
    }
    return output;
  }
  std::shared_ptr<platform::MLModel> inner_;
  std::atomic<long> nanoseconds_{0};
  std::atomic<long> calls_{0};
  std::atomic<bool> recordsEnds_{false};
  mutable std::mutex endsMutex_;
  std::vector<std::chrono::steady_clock::time_point> ends_;
};

}  // namespace benchmark_support
