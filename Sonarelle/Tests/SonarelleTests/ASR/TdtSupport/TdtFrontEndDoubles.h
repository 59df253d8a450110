// Front-end doubles for the tests of the recogniser's inference pipeline: wrappers around the
// builder-made encoder (TdtFixtureModels.h) that change what the pipeline sees, the bad variants
// of a model set, and a ladder loaded from the functions of one multi-function encoder.
//
// LengthGatedEncoder drives the empty-decode recovery: it reports a single valid encoder frame
// (so the decoder finds nothing) unless the lengths a pass declares are those of one chosen
// length policy. For a v3-family set the pass that fits is then the recovery's retry under that
// policy, and the planned tokens are decoded there.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ASR/Parakeet/SlidingWindow/TDT/InferenceLengthPolicy.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "TdtFixtureModels.h"

namespace sonarelle::testing {

// What a pass told the front end: the preprocessor's "audio_length" and the encoder's
// "mel_length".
struct DeclaredLengths {
  int audioLength = 0;
  int melLength = 0;
  friend bool operator==(const DeclaredLengths&, const DeclaredLengths&) = default;
};

// The lengths a pass under `policy` declares for a window of `windowSamples` (padded) whose
// actual length is `actualLength`, with the fixture preprocessor's mel lengths.
DeclaredLengths declaredLengths(InferenceLengthPolicy policy, int actualLength,
                                int windowSamples = kFixtureWindowSamples);

// A model that answers like `inner` and declares further Int32 [1] inputs, which the pipeline
// must find in the preprocessor's output or input; `inner` ignores them.
class ExtraInputModel : public platform::MLModel {
 public:
  ExtraInputModel(std::shared_ptr<platform::MLModel> inner, const std::vector<std::string>& inputs);

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

  std::shared_ptr<platform::MLModel> inner_;
};

// The encoder of the recovery tests: "encoder_length" is 1 unless the pass is one under `policy`:
// the declared lengths are declaredLengths(policy, actualLength) and, for a policy with
// trimmedTail, the mel is silent from the trimmed length to the actual length (which tells
// preprocessorFull+trimmedTail from preprocessorFull). It declares "audio_length" as an input, so
// the pipeline hands it the preprocessor's input length; records what every call declared.
class LengthGatedEncoder : public ExtraInputModel {
 public:
  LengthGatedEncoder(std::shared_ptr<platform::MLModel> inner, InferenceLengthPolicy policy,
                     int actualLength);

  std::vector<DeclaredLengths> calls() const;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

 private:
  DeclaredLengths accepted_;
  // Mel frames that must be silent, [first, end); empty without trimmedTail.
  int silentFirst_ = 0;
  int silentEnd_ = 0;
  mutable std::mutex mutex_;
  std::vector<DeclaredLengths> calls_;
};

// An output transform that turns every rank-3 Float32 output (the preprocessor's "mel") into
// Float16, for a FaultInjectingModel.
platform::FaultInjectingModel::OutputTransform float16Mel();

// One rung of a ladder: a function of a multi-function encoder.
struct LadderRung {
  std::string functionName;
  double seconds = 0;
  int melFrames = 0;
};
// The rungs loaded from the encoder program at `path` by function name, on the CPU.
std::vector<EncoderLadderFunction> loadEncoderLadder(const std::filesystem::path& path,
                                                     const std::vector<LadderRung>& rungs);

}  // namespace sonarelle::testing
