// FaultInjectingModel wraps a real model and breaks it the ways a test needs: a failure on the
// k-th call, batch predictions that return the wrong number of results, and outputs changed
// before the caller sees them (fewer windows than the batch, a missing feature). Without faults
// it answers exactly like the model it wraps, with the same description and the same states.
// To reach models that code under test loads itself from a directory, wrap them from a
// ScopedModelLoadHook.
//
// Calls are counted from 1 in the order they begin: predictions, asynchronous predictions and
// batch predictions count one each. Safe to share between threads like the model it wraps.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"

namespace platform {

class FaultInjectingModel : public platform::MLModel {
 public:
  // Rewrites one prediction's output.
  using OutputTransform = std::function<std::shared_ptr<platform::MLFeatureProvider>(
      std::shared_ptr<platform::MLFeatureProvider>)>;

  explicit FaultInjectingModel(std::shared_ptr<platform::MLModel> inner);

  // failOnCall makes call `k` (and only it) throw `error`; by default an MLModelError.
  void failOnCall(int k, std::exception_ptr error = nullptr);
  // failFromCall makes call `k` and every later call throw.
  void failFromCall(int k, std::exception_ptr error = nullptr);
  // setBatchResultDelta makes batch predictions return count + delta results (dropping the last
  // ones, or repeating the last one).
  void setBatchResultDelta(int delta) { batchResultDelta_ = delta; }
  // setOutputTransform rewrites every output (of single predictions and of each batch entry).
  void setOutputTransform(OutputTransform transform);

  int callCount() const { return calls_; }
  const std::shared_ptr<platform::MLModel>& inner() const { return inner_; }

  std::shared_ptr<platform::MLState> makeState() override { return inner_->makeState(); }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override;
  std::shared_ptr<platform::MLFeatureProvider> predictAsync(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;
  std::shared_ptr<platform::MLBatchProvider> predictBatch(
      const platform::MLBatchProvider& inputs, const platform::MLPredictionOptions& options) override;

 private:
  void beginCall();
  std::shared_ptr<platform::MLFeatureProvider> transformed(std::shared_ptr<platform::MLFeatureProvider> output) const;

  std::shared_ptr<platform::MLModel> inner_;
  mutable std::mutex mutex_;
  std::optional<int> failingCall_;
  bool failsLaterCalls_ = false;
  std::exception_ptr error_;
  OutputTransform transform_;
  std::atomic<int> batchResultDelta_{0};
  std::atomic<int> calls_{0};
};

// An output transform that passes every multi-array output through `change`; a null result keeps
// the array as it was.
FaultInjectingModel::OutputTransform transformingArrays(
    std::function<std::shared_ptr<MLMultiArray>(const MLMultiArray&)> change);
// An output transform that removes the feature `name` from every output.
FaultInjectingModel::OutputTransform removingFeature(std::string name);

// An output transform that keeps the first `windows` entries of the leading dimension of every
// multi-array output.
FaultInjectingModel::OutputTransform keepLeadingWindows(int windows);
// An output transform that keeps only window 0 of every rank-3 multi-array output, as a rank-2
// array.
FaultInjectingModel::OutputTransform dropWindowDimension();

}  // namespace platform
