// CancellingModel wraps a real model and, on its k-th call, cancels the task that called it
// before answering like the model it wraps. It stands for cancellation that arrives while a model
// runs, so a test can check what the caller does at its next cancellation check. The test hands
// in how to cancel its caller (usually a Task's cancel()); calls count from 1 in the order they
// begin. Safe to share between threads like the model it wraps.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "ModelRuntime/MLModel.h"

namespace platform {

class CancellingModel : public MLModel {
 public:
  CancellingModel(std::shared_ptr<MLModel> inner, std::function<void()> cancelCaller,
                  int onCall = 1);

  int callCount() const { return calls_; }

  std::shared_ptr<MLState> makeState() override { return inner_->makeState(); }

 protected:
  std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input, MLState* state,
                                             const MLPredictionOptions& options) override;
  std::shared_ptr<MLFeatureProvider> predictAsync(const MLFeatureProvider& input, MLState* state,
                                                  const MLPredictionOptions& options) override;

 private:
  void beginCall();

  std::shared_ptr<MLModel> inner_;
  std::function<void()> cancelCaller_;
  int onCall_;
  std::atomic<int> calls_{0};
};

}  // namespace platform
