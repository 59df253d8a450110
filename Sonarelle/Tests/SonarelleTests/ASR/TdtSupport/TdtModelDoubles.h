// Scripted stand-ins for the TDT prediction and joint networks, for decoder behaviour a plan
// cannot express: chosen probabilities (1.5, NaN, ∞ too), blank bins, top-k candidates, broken
// outputs, and a record of every call. They follow the feature contract of TdtDecoderV3.h and
// honour output backings like any model (MLModelDouble); an output they return broken on
// purpose is left unbacked, so the decoder sees the breakage rather than a backing error.
//
// Encoder outputs for these doubles carry the frame index in channel 0
// (frameIndexedEncoderOutput in EncoderOutputFixtures.h), so the joint knows the frame it is
// asked about; the prediction network puts the fed token in element 0 of its projection, so the
// joint also knows the last token.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "TdtFixtureModels.h"

namespace sonarelle::testing {

// One joint answer.
struct JointAnswer {
  int label = 0;
  float probability = 1;
  int durationBin = 0;
  std::optional<std::vector<int>> topKIds{};       // "top_k_ids" Int32 [1, 1, K] when present
  std::optional<std::vector<float>> topKLogits{};  // "top_k_logits" Float32 [1, 1, K]
};

// What the joint was asked in one call.
struct JointCall {
  int frame = 0;      // element 0 of "encoder_step"
  int lastToken = 0;  // element 0 of "decoder_step"

  friend bool operator==(const JointCall&, const JointCall&) = default;
};

enum class JointOutputFault {
  none,
  missingTokenId,
  missingTokenProb,
  missingDuration,
  twoElementDuration,  // "duration" [1, 1, 2]
  topKIdsAlone,        // "top_k_ids" without "top_k_logits"
  topKLengthMismatch,  // one logit fewer than ids
  float32TopKIds,      // "top_k_ids" as Float32
};

class ScriptedJoint : public platform::MLModelDouble {
 public:
  using Script = std::function<JointAnswer(const JointCall& call)>;

  explicit ScriptedJoint(Script script);

  // frameScript answers frames[frame] at a token frame and `blank` anywhere else, and `blank`
  // too when the frame's label is the last fed token, so a token frame emits once (as the
  // builder-made joint does).
  static Script frameScript(std::map<int, JointAnswer> frames, JointAnswer blank);

  void setFault(JointOutputFault fault);
  // Runs at the start of every call, before the answer; for example to cancel the caller.
  void setOnCall(std::function<void(const JointCall& call)> onCall);
  std::vector<JointCall> calls() const;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

 private:
  std::map<std::string, platform::MLFeatureValue> answer(const Call& call);

  mutable std::mutex mutex_;
  // Shared, not copied per call, so stateful scripts and hooks keep their state.
  std::shared_ptr<Script> script_;
  JointOutputFault fault_ = JointOutputFault::none;
  std::shared_ptr<std::function<void(const JointCall&)>> onCall_;
  std::vector<JointCall> calls_;
};

enum class PredictionOutputFault {
  none,
  missingDecoder,
  missingCellOut,
  twoFrameProjection,  // "decoder" [1, 640, 2]
};

// A prediction network like the builder-made one: "decoder" holds the fed token in element 0 and
// h_in[0] + 1 in element 1, "h_out" = h_in + 1, "c_out" = c_in. Records the tokens it is fed.
class CountingPredictionNetwork : public platform::MLModelDouble {
 public:
  explicit CountingPredictionNetwork(ProjectionLayout layout = ProjectionLayout::hiddenOnAxis1);

  void setFault(PredictionOutputFault fault);
  std::vector<int> fedTokens() const;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

 private:
  std::map<std::string, platform::MLFeatureValue> answer(const Call& call);

  mutable std::mutex mutex_;
  ProjectionLayout layout_;
  PredictionOutputFault fault_ = PredictionOutputFault::none;
  std::vector<int> fedTokens_;
};

}  // namespace sonarelle::testing
