// Doubles for the long-audio tests, wrapped around the builder-made models of a TDT set:
//
// WindowGate wraps the preprocessor, which every window pass calls once. It knows each call's
// window by a key the test computes from the pass's samples, and can hold a window until the test
// releases it (windows then finish out of order), fail a window, and record how many passes ran
// at once.
//
// DeafEdgeEncoder wraps the encoder and silences channel 0 (the plan code) of the first and the
// last `edgeFrames` valid frames of every pass, so a token at a seam is lost by both windows and
// only a re-decode placed over the gap hears it.
//
// SignalRewritingPreprocessor hands the preprocessor a rewritten copy of each pass's samples, for
// doubles that make one window plan decode more or fewer tokens than another.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ModelRuntime/MLModel.h"

namespace sonarelle::testing {

// The samples of a pass ("audio_signal") up to its declared "audio_length".
std::vector<float> passSamples(const platform::MLFeatureProvider& input);

class WindowGate : public platform::MLModel {
 public:
  // `key` names the window of a pass from its samples (up to the declared length).
  using Key = std::function<int(const std::vector<float>&)>;

  WindowGate(std::shared_ptr<platform::MLModel> inner, Key key);

  // Passes of these windows wait until released, or until the task that runs them is cancelled.
  void hold(const std::set<int>& keys);
  void release(int key);
  void releaseAll();
  // The pass of window `key` throws `error` (once released) without running the model.
  void failOn(int key, std::exception_ptr error);

  // The keys of the passes, in the order they began, and in the order they ended.
  std::vector<int> started() const;
  std::vector<int> finished() const;
  // The most passes in the gate at once, held ones included.
  int mostInFlight() const;
  // Blocks until `count` passes are held at once (false when `seconds` ran out first).
  bool waitUntilHeld(int count, double seconds = 10) const;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

 private:
  std::shared_ptr<platform::MLModel> inner_;
  Key key_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<int> held_;
  std::map<int, std::exception_ptr> failures_;
  std::vector<int> started_;
  std::vector<int> finished_;
  int waiting_ = 0;
  int inFlight_ = 0;
  int mostInFlight_ = 0;
};

class DeafEdgeEncoder : public platform::MLModel {
 public:
  DeafEdgeEncoder(std::shared_ptr<platform::MLModel> inner, int edgeFrames);

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

 private:
  std::shared_ptr<platform::MLModel> inner_;
  int edgeFrames_;
};

class SignalRewritingPreprocessor : public platform::MLModel {
 public:
  // Changes a pass's samples in place (the whole padded signal).
  using Rewrite = std::function<void(std::vector<float>&)>;

  SignalRewritingPreprocessor(std::shared_ptr<platform::MLModel> inner, Rewrite rewrite);

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

 private:
  std::shared_ptr<platform::MLModel> inner_;
  Rewrite rewrite_;
};

}  // namespace sonarelle::testing
