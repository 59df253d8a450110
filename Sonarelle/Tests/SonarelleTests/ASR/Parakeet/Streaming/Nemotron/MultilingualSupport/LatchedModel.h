// LatchedModel answers like the model it wraps, except that one chosen call waits, before it
// runs, until the test opens the latch. A test thereby holds a prediction where it wants it and
// sees what happens meanwhile. The wait is bounded: a call that is never let through goes on
// after the timeout and the model reports it, so a missing overlap fails a test instead of
// hanging it. A hook run as each call begins lets one model's call open another's latch.
//
// Calls count from 1 in the order they begin. Safe to share between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "ModelRuntime/MLModel.h"

namespace sonarelle::testing {

class LatchedModel : public platform::MLModel {
 public:
  explicit LatchedModel(std::shared_ptr<platform::MLModel> inner,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Call `call` (counted from 1) waits until open(); 0 holds none.
  void holdCall(int call);
  void open();
  // Runs as each call begins, before any wait, with the call's number.
  void setOnCall(std::function<void(int call)> onCall);

  // Waits until the held call has begun (it may still be waiting); false after the timeout.
  bool waitUntilHeld();
  // Whether the held call went on because the timeout passed rather than open().
  bool timedOut() const;
  int callCount() const;

  std::shared_ptr<platform::MLState> makeState() override { return inner_->makeState(); }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override;
  std::shared_ptr<platform::MLFeatureProvider> predictAsync(const platform::MLFeatureProvider& input,
                                                            platform::MLState* state,
                                                            const platform::MLPredictionOptions& options) override;

 private:
  void beginCall();

  std::shared_ptr<platform::MLModel> inner_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(int)> onCall_;
  int heldCall_ = 0;
  int calls_ = 0;
  bool held_ = false;
  bool open_ = false;
  bool timedOut_ = false;
};

}  // namespace sonarelle::testing
