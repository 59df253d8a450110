/*
 * Runs planned pieces of mel features through a Core ML encoder function and collects Float16
 * rows. conv_, k_ and v_ point at the caches the next call reads: the zero arrays after a reset,
 * otherwise the outputs of the last call. flip_ names the output set the next call writes, and
 * both change only after a prediction succeeds. run carries on from the current caches, while
 * encode resets them, picks a function for the whole recording, plans it and passes the calls to
 * run.
 */
#include "ASR/LFM3Audio/LFM3AudioCoreMLEncoder.h"

#include <algorithm>
#include <string>

#include "ASR/LFM3Audio/LFM3AudioArrays.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/LFM3Audio/LFM3AudioInputs.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/MLPredictionOptions.h"
#include "Numerics/Float16.h"

namespace sonarelle {

namespace {
using Arrays = LFM3AudioArrays::Arrays;
}

// Index 0 or 1 is chosen by flip_ and ties together one set of output arrays, the options that
// direct a prediction into it, and an input provider.
struct LFM3AudioCoreMLEncoder::Function {
  std::shared_ptr<platform::MLModel> model;
  Arrays inputs;
  Arrays outputs[2];
  std::unique_ptr<LFM3AudioInputs> providers[2];
  platform::MLPredictionOptions options[2];
};

LFM3AudioCoreMLEncoder::LFM3AudioCoreMLEncoder(
    const std::map<int, std::shared_ptr<platform::MLModel>>& models) {
  if (models.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder functions");
  for (const auto& [tokens, model] : models) {
    auto function = std::make_unique<Function>();
    function->model = model;
    function->inputs = LFM3AudioArrays::zeroInputs(model->modelDescription());
    for (int i = 0; i < 2; ++i) {
      function->outputs[i] = LFM3AudioArrays::outputBackings(model->modelDescription());
      function->options[i].outputBackings = function->outputs[i];
      // Both providers are made from the same input arrays, so features copied into inputs reach
      // whichever provider runs.
      function->providers[i] = std::make_unique<LFM3AudioInputs>(function->inputs);
    }
    functions_.emplace(tokens, std::move(function));
  }
  // All functions share the cache shapes.
  const Arrays& inputs = functions_.begin()->second->inputs;
  zeroConv_ = LFM3AudioArrays::float16(LFM3AudioArrays::require(inputs, "conv")->shape(), 0);
  zeroK_ = LFM3AudioArrays::float16(LFM3AudioArrays::require(inputs, "k")->shape(), 0);
  zeroV_ = LFM3AudioArrays::float16(LFM3AudioArrays::require(inputs, "v")->shape(), 0);
  conv_ = zeroConv_;
  k_ = zeroK_;
  v_ = zeroV_;
}

LFM3AudioCoreMLEncoder::~LFM3AudioCoreMLEncoder() = default;

// Only the pointers return to zero arrays; the old caches stay in the output sets until
// overwritten. flip_ may keep its value, because neither output set is being read after this.
void LFM3AudioCoreMLEncoder::resetState() {
  for (const auto& zero : {zeroConv_, zeroK_, zeroV_}) {
    auto* elements = static_cast<std::uint16_t*>(zero->dataPointer());
    std::fill_n(elements, zero->count(), std::uint16_t{0});
  }
  conv_ = zeroConv_;
  k_ = zeroK_;
  v_ = zeroV_;
}

void LFM3AudioCoreMLEncoder::copy(const std::vector<float>& values, platform::MLMultiArray& array) {
  // The conversion writes as many elements as values has, so a longer vector would run past the
  // array.
  if (values.size() != static_cast<std::size_t>(array.count())) {
    throw LFM3AudioError::processingFailed("encoder input size " + std::to_string(values.size()) +
                                           " != " + std::to_string(array.count()));
  }
  platform::vImageConvert_PlanarFtoPlanar16F(values.data(),
                                             static_cast<std::uint16_t*>(array.dataPointer()),
                                             values.size());
}

void LFM3AudioCoreMLEncoder::run(const std::vector<LFM3AudioEncoderCall>& calls, int tokensPerCall,
                                 std::vector<std::uint16_t>& rows) {
  const auto found = functions_.find(tokensPerCall);
  if (found == functions_.end()) {
    throw LFM3AudioError::modelNotFound("AudioEncoder function n" + std::to_string(tokensPerCall));
  }
  Function& f = *found->second;
  for (const LFM3AudioEncoderCall& call : calls) {
    copy(call.mel, *LFM3AudioArrays::require(f.inputs, "mel"));
    copy(call.m1, *LFM3AudioArrays::require(f.inputs, "m1"));
    copy(call.m2, *LFM3AudioArrays::require(f.inputs, "m2"));
    copy(call.mask, *LFM3AudioArrays::require(f.inputs, "mask"));
    // Outputs are looked up and measured before the prediction, so a missing or short one throws
    // while the caches still stand at the previous call.
    const Arrays& outputs = f.outputs[flip_];
    const auto emb = LFM3AudioArrays::require(outputs, "emb");
    // The call's rows are read from the start of "emb".
    const std::int64_t needed = static_cast<std::int64_t>(tokensPerCall) * kRowWidth;
    if (emb->count() < needed) {
      throw LFM3AudioError::invalidModel("emb holds " + std::to_string(emb->count()) +
                                         " values, expected at least " + std::to_string(needed));
    }
    const auto convOut = LFM3AudioArrays::require(outputs, "conv_out");
    const auto kOut = LFM3AudioArrays::require(outputs, "k_out");
    const auto vOut = LFM3AudioArrays::require(outputs, "v_out");

    LFM3AudioInputs& provider = *f.providers[flip_];
    // With flip_ = 1 these are normally the outputs of set 0, written by the previous call, while
    // this call writes set 1.
    provider.set(conv_, "conv");
    provider.set(k_, "k");
    provider.set(v_, "v");
    f.model->prediction(provider, f.options[flip_]);

    conv_ = convOut;
    k_ = kOut;
    v_ = vOut;
    flip_ = 1 - flip_;
    const auto* values = static_cast<const std::uint16_t*>(emb->dataPointer());
    // Copied out now because a later call reuses "emb". outputRows may be smaller than
    // tokensPerCall but must not exceed it, as only that many rows were checked.
    rows.insert(rows.end(), values, values + static_cast<std::size_t>(call.outputRows) * kRowWidth);
  }
}

std::vector<std::uint16_t> LFM3AudioCoreMLEncoder::encode(const LFM3AudioMelBuffer& mel) {
  resetState();
  // Rounds up: at 8 frames per token, 100 frames need 13 tokens.
  const int needed = (mel.frames + LFM3AudioEncoderPlanner::kFramesPerToken - 1) /
                     LFM3AudioEncoderPlanner::kFramesPerToken;
  std::vector<int> candidates;
  for (const auto& [tokens, function] : functions_) {
    if (tokens != kLiveTokens) candidates.push_back(tokens);
  }
  // The live function is used only when there is no other.
  if (candidates.empty()) {
    for (const auto& [tokens, function] : functions_) candidates.push_back(tokens);
  }
  if (candidates.empty()) throw LFM3AudioError::modelNotFound("AudioEncoder");
  // The map keeps the keys ascending.
  int tokensPerCall = candidates.back();
  for (int candidate : candidates) {
    if (candidate >= needed) {
      tokensPerCall = candidate;
      break;
    }
  }
  LFM3AudioEncoderPlanner planner(tokensPerCall, kFifo, kWindow);
  std::vector<std::uint16_t> rows;
  rows.reserve(static_cast<std::size_t>(needed) * kRowWidth);
  run(planner.push(mel, true), tokensPerCall, rows);
  return rows;
}

}  // namespace sonarelle
