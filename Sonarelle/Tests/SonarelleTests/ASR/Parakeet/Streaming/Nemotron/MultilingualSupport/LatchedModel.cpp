/*
 * Both prediction paths pass through one gate before they reach the wrapped model. The gate
 * numbers the call, runs the hook and, if the number is the chosen one, blocks on a condition
 * variable that also tells the test the call has arrived. One mutex guards the counter, the flags
 * and the hook, but it is not held while the hook or the wrapped model runs. The latch has to be
 * armed before the chosen call begins.
 */
#include "LatchedModel.h"

namespace sonarelle::testing {

LatchedModel::LatchedModel(std::shared_ptr<platform::MLModel> inner, std::chrono::milliseconds timeout)
    : platform::MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)), timeout_(timeout) {}

// Clears what an earlier hold left behind, but not the call counter, so a second hold needs a
// number beyond callCount().
void LatchedModel::holdCall(int call) {
  std::lock_guard lock(mutex_);
  heldCall_ = call;
  held_ = false;
  open_ = false;
  timedOut_ = false;
}

void LatchedModel::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

void LatchedModel::setOnCall(std::function<void(int)> onCall) {
  std::lock_guard lock(mutex_);
  onCall_ = std::move(onCall);
}

bool LatchedModel::waitUntilHeld() {
  std::unique_lock lock(mutex_);
  // The flag stays set after the call has gone on, so asking late still gives true.
  return changed_.wait_for(lock, timeout_, [&] { return held_; });
}

bool LatchedModel::timedOut() const {
  std::lock_guard lock(mutex_);
  return timedOut_;
}

int LatchedModel::callCount() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void LatchedModel::beginCall() {
  std::function<void(int)> onCall;
  int call = 0;
  {
    std::lock_guard lock(mutex_);
    call = ++calls_;
    onCall = onCall_;
  }
  // Outside the lock: the hook may wait for another model's latch.
  if (onCall) onCall(call);
  std::unique_lock lock(mutex_);
  if (call != heldCall_) return;
  held_ = true;
  changed_.notify_all();
  // If open() came first, the condition already holds and the call does not wait.
  if (!changed_.wait_for(lock, timeout_, [&] { return open_; })) timedOut_ = true;
}

std::shared_ptr<platform::MLFeatureProvider> LatchedModel::predict(const platform::MLFeatureProvider& input,
                                                                   platform::MLState* state,
                                                                   const platform::MLPredictionOptions& options) {
  beginCall();
  return state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
}

std::shared_ptr<platform::MLFeatureProvider> LatchedModel::predictAsync(const platform::MLFeatureProvider& input,
                                                                        platform::MLState* state,
                                                                        const platform::MLPredictionOptions& options) {
  beginCall();
  return state ? inner_->predictionAsync(input, *state, options) : inner_->predictionAsync(input, options);
}

}  // namespace sonarelle::testing
