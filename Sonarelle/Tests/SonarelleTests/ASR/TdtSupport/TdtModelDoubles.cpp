/*
 * Plays back chosen joint answers and a predictable prediction network, and can spoil chosen
 * outputs. The predict overrides read the fault, drop the output backings of some outputs it
 * spoils, and pass the call to the base class's run; the answer methods, installed as handlers by
 * the constructors, log the call and build the outputs. The log, fault, script and hook of a
 * double are guarded by its mutex, which is released before run, the script or the hook is called.
 * Set a fault between calls, because predict and answer read it separately.
 */
#include "TdtModelDoubles.h"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/MLModelOperations.h"

namespace sonarelle::testing {

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr int kProjection = TdtDecoderState::hiddenSize;

// Rounds to the nearest integer, so 2.9999 reads as 3, and gives -1 when the feature has no
// multi-array.
int firstElementOf(const platform::MLFeatureProvider& input, const std::string& name) {
  const auto array = sonarelle::multiArrayFeature(input, name);
  return array ? static_cast<int>(std::lround((*array)[0])) : -1;
}

// Fills `count` elements with the same value: bin 3 with a count of 2 gives [3, 3] in shape [1, 1,
// 2].
MLFeatureValue scalarArray(MLMultiArrayDataType type, double value, int count = 1) {
  auto array = MLMultiArray::make({1, 1, count}, type);
  for (int i = 0; i < count; ++i) (*array)[i] = value;
  return MLFeatureValue(array);
}

template <typename T>
MLFeatureValue listArray(MLMultiArrayDataType type, const std::vector<T>& values) {
  auto array = MLMultiArray::make({1, 1, static_cast<int>(values.size())}, type);
  for (std::size_t i = 0; i < values.size(); ++i) (*array)[static_cast<int>(i)] = values[i];
  return MLFeatureValue(array);
}

// The options without the backings of `names`: outputs a double returns broken on purpose.
platform::MLPredictionOptions withoutBackings(const platform::MLPredictionOptions& options,
                                              std::initializer_list<const char*> names) {
  platform::MLPredictionOptions copy = options;
  // Erasing a name that has no backing changes nothing, so callers may pass an empty name for an
  // output that stays whole.
  for (const char* name : names) copy.outputBackings.erase(name);
  return copy;
}

}  // namespace

// The handler captures `this`, so the double must stay at its address; its mutex member already
// rules out copying and moving.
ScriptedJoint::ScriptedJoint(Script script) : script_(std::make_shared<Script>(std::move(script))) {
  setHandler([this](const Call& call) { return answer(call); });
}

ScriptedJoint::Script ScriptedJoint::frameScript(std::map<int, JointAnswer> frames,
                                                 JointAnswer blank) {
  // With frames {3: label 7}, a call for frame 3 after token 5 answers 7; once 7 has been fed, the
  // same frame answers blank.
  return [frames = std::move(frames), blank](const JointCall& call) {
    const auto found = frames.find(call.frame);
    if (found == frames.end() || found->second.label == call.lastToken) return blank;
    return found->second;
  };
}

void ScriptedJoint::setFault(JointOutputFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
}

void ScriptedJoint::setOnCall(std::function<void(const JointCall&)> onCall) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Installs a new shared function instead of assigning into the old one, so a call already under
  // way keeps the hook it picked up.
  onCall_ = std::make_shared<std::function<void(const JointCall&)>>(std::move(onCall));
}

std::vector<JointCall> ScriptedJoint::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::shared_ptr<platform::MLFeatureProvider> ScriptedJoint::predict(
    const platform::MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options) {
  std::unique_lock<std::mutex> lock(mutex_);
  const JointOutputFault fault = fault_;
  // The mutex is not recursive and answer() locks it again, so holding it across run would
  // deadlock when the handler runs on this thread.
  lock.unlock();
  // Both faults spoil "duration", one by its absence and one by its shape, so either of them drops
  // that backing.
  const bool breaksDuration =
      fault == JointOutputFault::missingDuration || fault == JointOutputFault::twoElementDuration;
  return run(
      input, state,
      withoutBackings(options, {fault == JointOutputFault::missingTokenId ? "token_id" : "",
                                fault == JointOutputFault::missingTokenProb ? "token_prob" : "",
                                breaksDuration ? "duration" : ""}),
      false);
}

// Logs the call, then runs the hook, then the script, and applies the fault last, so the script
// need not know about faults.
std::map<std::string, MLFeatureValue> ScriptedJoint::answer(const Call& call) {
  const JointCall asked{firstElementOf(call.input, "encoder_step"),
                        firstElementOf(call.input, "decoder_step")};
  std::shared_ptr<Script> script;
  std::shared_ptr<std::function<void(const JointCall&)>> onCall;
  JointOutputFault fault;
  {
    // Takes everything the call needs in one locked step. The hook and the script then run
    // unlocked, so they may use calls() or the setters. The call is already logged when the hook
    // runs, and a fault the hook sets does not alter this answer.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(asked);
    script = script_;
    onCall = onCall_;
    fault = fault_;
  }
  // The pointer is null until setOnCall runs, and the function it holds may itself be empty, hence
  // both checks.
  if (onCall && *onCall) (*onCall)(asked);
  // Runs outside the lock, so a stateful script used from several threads must do its own locking.
  const JointAnswer reply = (*script)(asked);
  // The reply is passed on without range checks or clamping, which lets a probability of 1.5 or
  // NaN reach the decoder.
  std::map<std::string, MLFeatureValue> outputs{
      {"token_id", scalarArray(MLMultiArrayDataType::int32, reply.label)},
      {"token_prob", scalarArray(MLMultiArrayDataType::float32, reply.probability)},
      {"duration", scalarArray(MLMultiArrayDataType::int32, reply.durationBin,
                               fault == JointOutputFault::twoElementDuration ? 2 : 1)}};
  if (reply.topKIds) outputs["top_k_ids"] = listArray(MLMultiArrayDataType::int32, *reply.topKIds);
  if (reply.topKLogits) {
    outputs["top_k_logits"] = listArray(MLMultiArrayDataType::float32, *reply.topKLogits);
  }
  switch (fault) {
    case JointOutputFault::missingTokenId:
      outputs.erase("token_id");
      break;
    case JointOutputFault::missingTokenProb:
      outputs.erase("token_prob");
      break;
    case JointOutputFault::missingDuration:
      outputs.erase("duration");
      break;
    case JointOutputFault::topKIdsAlone:
      outputs.erase("top_k_logits");
      break;
    case JointOutputFault::topKLengthMismatch:
      // Taking end() - 1 needs at least one logit. Three ids with three logits become three ids
      // with two.
      if (reply.topKLogits && !reply.topKLogits->empty()) {
        std::vector<float> shorter(reply.topKLogits->begin(), reply.topKLogits->end() - 1);
        outputs["top_k_logits"] = listArray(MLMultiArrayDataType::float32, shorter);
      }
      break;
    case JointOutputFault::float32TopKIds:
      if (reply.topKIds) {
        // Replaces the whole entry: the ids keep their values and order, and the element type
        // alone changes.
        outputs["top_k_ids"] = listArray(MLMultiArrayDataType::float32, *reply.topKIds);
      }
      break;
    // twoElementDuration lands here too, because its extra element was added when "duration" was
    // built above.
    default:
      break;
  }
  return outputs;
}

CountingPredictionNetwork::CountingPredictionNetwork(ProjectionLayout layout) : layout_(layout) {
  setHandler([this](const Call& call) { return answer(call); });
}

void CountingPredictionNetwork::setFault(PredictionOutputFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
}

std::vector<int> CountingPredictionNetwork::fedTokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fedTokens_;
}

std::shared_ptr<platform::MLFeatureProvider> CountingPredictionNetwork::predict(
    const platform::MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options) {
  // Reads the fault under the lock and releases it before run, since answer() takes the same
  // mutex.
  std::unique_lock<std::mutex> lock(mutex_);
  const bool lacksCell = fault_ == PredictionOutputFault::missingCellOut;
  lock.unlock();
  return run(input, state, withoutBackings(options, {lacksCell ? "c_out" : ""}), false);
}

std::map<std::string, MLFeatureValue> CountingPredictionNetwork::answer(const Call& call) {
  const int token = firstElementOf(call.input, "targets");
  PredictionOutputFault fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the outputs are built, so a call that answers with a fault still counts as a
    // fed token.
    fedTokens_.push_back(token);
    fault = fault_;
  }
  // Both states must be present in the input; the output states take their shapes from them.
  const auto hIn = sonarelle::multiArrayFeature(call.input, "h_in");
  const auto cIn = sonarelle::multiArrayFeature(call.input, "c_in");
  auto hOut = MLMultiArray::make(hIn->shape(), MLMultiArrayDataType::float32);
  // When h_out is fed back as h_in, the hidden state counts the steps: from 0 it reads 3 after
  // three calls. The cell state passes through unchanged.
  for (int i = 0; i < hIn->count(); ++i) (*hOut)[i] = (*hIn)[i] + 1;
  auto cOut = MLMultiArray::make(cIn->shape(), MLMultiArrayDataType::float32);
  for (int i = 0; i < cIn->count(); ++i) (*cOut)[i] = (*cIn)[i];

  std::vector<int> shape = layout_ == ProjectionLayout::hiddenOnAxis1
                               ? std::vector<int>{1, kProjection, 1}
                               : std::vector<int>{1, 1, kProjection};
  // Overrides either layout. In row-major [1, 640, 2] the second hidden value of the first frame
  // sits at flat index 1 · 2 + 0 = 2, hence the different index below.
  if (fault == PredictionOutputFault::twoFrameProjection) shape = {1, kProjection, 2};
  auto projection = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
  // Row-major, so index 1 is the second hidden value in both one-frame layouts.
  (*projection)[0] = token;
  (*projection)[fault == PredictionOutputFault::twoFrameProjection ? 2 : 1] = (*hIn)[0] + 1;

  std::map<std::string, MLFeatureValue> outputs{{"decoder", MLFeatureValue(projection)},
                                                {"h_out", MLFeatureValue(hOut)},
                                                {"c_out", MLFeatureValue(cOut)}};
  if (fault == PredictionOutputFault::missingDecoder) outputs.erase("decoder");
  if (fault == PredictionOutputFault::missingCellOut) outputs.erase("c_out");
  return outputs;
}

}  // namespace sonarelle::testing
