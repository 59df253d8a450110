/*
 * Wraps models so that a test can watch, delay, fail or alter single predictions. Each wrapper
 * presents the inner model's description and configuration as its own and forwards to it, with the
 * state when one is given. The gate acts before forwarding and guards its records with one mutex,
 * which is free while the inner model runs. The other two replace one named feature, one in the
 * output and one in the input, and pass the rest on.
 */
#include "TdtWindowDoubles.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "Concurrency/Task.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle::testing {

namespace {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;

std::shared_ptr<MLMultiArray> arrayOf(const MLFeatureProvider& provider, const std::string& name) {
  const auto value = provider.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

std::map<std::string, MLFeatureValue> featuresOf(const MLFeatureProvider& provider) {
  std::map<std::string, MLFeatureValue> features;
  for (const std::string& name : provider.featureNames()) features.emplace(name, *provider.featureValue(name));
  return features;
}

}  // namespace

std::vector<float> passSamples(const MLFeatureProvider& input) {
  const auto signal = arrayOf(input, "audio_signal");
  const auto length = arrayOf(input, "audio_length");
  const int count = signal ? signal->count() : 0;
  // The declared length is clamped to the array: with 16 stored samples, a declared 20 yields 16
  // and a declared -1 yields none. Without a length array the whole signal counts.
  const int declared = length ? static_cast<int>((*length)[0]) : count;
  const auto* data = static_cast<const float*>(signal->dataPointer());
  return {data, data + std::clamp(declared, 0, count)};
}

// ---- WindowGate ----

WindowGate::WindowGate(std::shared_ptr<platform::MLModel> inner, Key key)
    : MLModel(inner->modelDescription(), inner->configuration()),
      inner_(std::move(inner)),
      key_(std::move(key)) {}

void WindowGate::hold(const std::set<int>& keys) {
  std::lock_guard lock(mutex_);
  held_.insert(keys.begin(), keys.end());
}

void WindowGate::release(int key) {
  std::lock_guard lock(mutex_);
  held_.erase(key);
  changed_.notify_all();
}

void WindowGate::releaseAll() {
  std::lock_guard lock(mutex_);
  held_.clear();
  changed_.notify_all();
}

void WindowGate::failOn(int key, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failures_[key] = std::move(error);
}

std::vector<int> WindowGate::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<int> WindowGate::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

int WindowGate::mostInFlight() const {
  std::lock_guard lock(mutex_);
  return mostInFlight_;
}

bool WindowGate::waitUntilHeld(int count, double seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return waiting_ >= count; });
}

std::shared_ptr<MLFeatureProvider> WindowGate::predict(const MLFeatureProvider& input,
                                                       platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) {
  // The key function runs before the lock is taken, so overlapping passes may call it at the same
  // time.
  const int key = key_(passSamples(input));
  {
    std::unique_lock lock(mutex_);
    started_.push_back(key);
    // A pass that is not held raises and lowers this count under one unbroken lock, so
    // waitUntilHeld sees only passes that are sleeping in the loop below.
    ++waiting_;
    mostInFlight_ = std::max(mostInFlight_, ++inFlight_);
    changed_.notify_all();
    // A cancelled pass is let go, so the pipeline meets its next cancellation check.
    while (held_.contains(key) && !platform::Task::isCurrentCancelled()) {
      // Cancelling a task does not signal changed_, so the wait is cut into turns of 2 ms, after
      // which the loop looks at the cancellation flag again.
      changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
    --waiting_;
    // The failure is looked up after the hold, so a test can decide when it strikes. It stays in
    // the map, and later passes with the same key fail too.
    if (const auto failure = failures_.find(key); failure != failures_.end()) {
      --inFlight_;
      finished_.push_back(key);
      std::rethrow_exception(failure->second);
    }
  }
  std::shared_ptr<MLFeatureProvider> output;
  try {
    // No lock is held here, otherwise the passes would run one after another and could never
    // overlap in the inner model.
    output = state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
  } catch (...) {
    // An error from the inner model lowers the in-flight count but adds no key to finished_,
    // unlike a failure set with failOn.
    std::lock_guard lock(mutex_);
    --inFlight_;
    throw;
  }
  std::lock_guard lock(mutex_);
  --inFlight_;
  finished_.push_back(key);
  return output;
}

// ---- DeafEdgeEncoder ----

DeafEdgeEncoder::DeafEdgeEncoder(std::shared_ptr<platform::MLModel> inner, int edgeFrames)
    : MLModel(inner->modelDescription(), inner->configuration()),
      inner_(std::move(inner)),
      edgeFrames_(edgeFrames) {}

std::shared_ptr<MLFeatureProvider> DeafEdgeEncoder::predict(const MLFeatureProvider& input,
                                                            platform::MLState* state,
                                                            const platform::MLPredictionOptions& options) {
  const auto output =
      state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
  const auto encoder = arrayOf(*output, "encoder");
  const auto length = arrayOf(*output, "encoder_length");
  // [1, W, T]: channel 0 of frame t at t · strides[2].
  auto deaf = MLMultiArray::make(encoder->shape(), encoder->dataType());
  // The edit is made on a copy, which leaves the inner model's own output array as it was.
  for (int i = 0; i < encoder->count(); ++i) (*deaf)[i] = (*encoder)[i];
  const int frames = encoder->shape()[2];
  const int valid = std::min(frames, static_cast<int>((*length)[0]));
  for (int t = 0; t < valid; ++t) {
    // With 10 valid frames and an edge of 2, frames 0, 1, 8 and 9 are silenced. If the valid
    // frames number at most twice the edge, all of them are.
    if (t < edgeFrames_ || t >= valid - edgeFrames_) (*deaf)[t] = 0;
  }
  auto features = featuresOf(*output);
  // insert_or_assign is needed because the name is already in the map and emplace would keep the
  // old array.
  features.insert_or_assign("encoder", MLFeatureValue(deaf));
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// ---- SignalRewritingPreprocessor ----

SignalRewritingPreprocessor::SignalRewritingPreprocessor(std::shared_ptr<platform::MLModel> inner,
                                                         Rewrite rewrite)
    : MLModel(inner->modelDescription(), inner->configuration()),
      inner_(std::move(inner)),
      rewrite_(std::move(rewrite)) {}

std::shared_ptr<MLFeatureProvider> SignalRewritingPreprocessor::predict(
    const MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options) {
  const auto signal = arrayOf(input, "audio_signal");
  std::vector<float> samples(static_cast<const float*>(signal->dataPointer()),
                             static_cast<const float*>(signal->dataPointer()) + signal->count());
  // The rewrite must not lengthen the vector, since the result is copied into an array of the
  // signal's old shape. The declared length is passed on unchanged.
  rewrite_(samples);
  auto rewritten = MLMultiArray::make(signal->shape(), signal->dataType());
  std::copy(samples.begin(), samples.end(), static_cast<float*>(rewritten->dataPointer()));
  auto features = featuresOf(input);
  features.insert_or_assign("audio_signal", MLFeatureValue(rewritten));
  const MLDictionaryFeatureProvider changed(std::move(features));
  return state ? inner_->prediction(changed, *state, options) : inner_->prediction(changed, options);
}

}  // namespace sonarelle::testing
