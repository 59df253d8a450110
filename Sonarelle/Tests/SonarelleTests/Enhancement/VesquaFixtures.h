// Builder-made Vesqua models for the tests of VesquaStream and VesquaManager. The delay line's
// "enhanced" block is (mic − ref) delayed by 256 samples through its state "buf" (states
// "in_buf"/"out_buf" [1, 256] and the call counter "in_count"/"out_count" [1]), so a clip's
// output equals mic − ref exactly once the stream drops the delay and flushes the tail. Each
// variant breaks one term of the model contract.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "ModelRuntime/MLModel.h"

namespace sonarelle::testing {

enum class VesquaFixtureVariant {
  delayLine,
  noReference,     // no "ref" input
  mic4000,         // "mic" and "ref" of [1, 4000]
  unpairedState,   // "in_x" without "out_x"
  noState,         // no state pairs
  shortEnhanced,   // "enhanced" of [1, 100]
};

std::filesystem::path writeVesquaModel(const std::filesystem::path& path, int samplesPerCall = 4096,
                                       VesquaFixtureVariant variant = VesquaFixtureVariant::delayLine);
std::shared_ptr<platform::MLModel> loadVesquaModel(int samplesPerCall = 4096,
                                                   VesquaFixtureVariant variant = VesquaFixtureVariant::delayLine);

// mic − ref, sample by sample in single precision: what a clip through the delay line returns.
std::vector<float> difference(const std::vector<float>& mic, const std::vector<float>& ref);
// Reproducible noise in [-1, 1).
std::vector<float> noise(std::size_t count, unsigned seed);

// GatedModel answers like the model it wraps, and lets a test hold predictions (each waits until
// the test opens the gate) and see every call's state arrays.
class GatedModel : public platform::MLModel {
 public:
  explicit GatedModel(std::shared_ptr<platform::MLModel> inner);

  // Predictions wait from now until open().
  void close();
  void open();
  // Blocks until `count` predictions have begun.
  void waitForCalls(int count);
  int callCount() const;
  // The "in_buf" input and the "out_buf" output of call i (from 0).
  std::shared_ptr<platform::MLMultiArray> stateInput(int i) const;
  std::shared_ptr<platform::MLMultiArray> stateOutput(int i) const;
  // The first "mic" sample of every call so far, in call order.
  std::vector<float> firstMicSamples() const;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override;

 private:
  std::shared_ptr<platform::MLModel> inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int calls_ = 0;
  std::vector<std::shared_ptr<platform::MLMultiArray>> inputs_;
  std::vector<std::shared_ptr<platform::MLMultiArray>> outputs_;
  std::vector<float> firstMicSamples_;
};

}  // namespace sonarelle::testing
