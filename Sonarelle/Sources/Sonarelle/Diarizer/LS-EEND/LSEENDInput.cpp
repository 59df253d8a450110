/*
 * Holds the tensors of one model step and wires the model's outputs back onto them. loadInputs
 * copies the window and mask in, featureValue hands tensors out by name, and bindOutputs points
 * every cache output at the tensor that cache is read from. The backings hold tensor pointers, so
 * code that swaps a tensor has to run bindOutputs before the next prediction.
 */
#include "Diarizer/LS-EEND/LSEENDInput.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Diarizer/LS-EEND/LSEENDError.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/ANEMemoryUtils.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Takes the optional by reference because the state is moved out of it; a zeroed state is
// allocated only when none was given.
LSEENDState stateFor(const LSEENDMetadata& metadata, std::optional<LSEENDState>& given) {
  if (given) return std::move(*given);
  return LSEENDState(metadata);
}

// Copies flat, so the values must already be in the tensor's element order: for the mel window,
// all nMels bands of frame 0, then those of frame 1.
void copyChecked(std::span<const float> values, MLMultiArray& tensor) {
  if (static_cast<std::size_t>(tensor.count()) != values.size()) {
    throw LSEENDError::invalidInputSize("Input size mismatch: new=" +
                                        std::to_string(values.size()) +
                                        " expected=" + std::to_string(tensor.count()));
  }
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(tensor.dataPointer(), values.data(), values.size_bytes());
}

}  // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(stateFor(metadata, state)),
      melFeatures_(MLMultiArray::make(
          {1, static_cast<int>(metadata.melFrames()), static_cast<int>(metadata.nMels)},
          MLMultiArrayDataType::float32)),
      decoderMask_(MLMultiArray::make({static_cast<int>(metadata.chunkSize)},
                                      MLMultiArrayDataType::float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray(
          {1, static_cast<int>(metadata.chunkSize), static_cast<int>(metadata.maxSpeakers)},
          MLMultiArrayDataType::float32, false)) {
  bindOutputs();
}

void LSEENDInput::setState(LSEENDState state) {
  // The old tensors are still bound at this point; without the rebind the model would write its
  // new caches there while the next step read these.
  state_ = std::move(state);
  bindOutputs();
}

void LSEENDInput::modifyState(const std::function<void(LSEENDState&)>& change) {
  change(state_);
  bindOutputs();
}

// No rebind is needed: reset clears the memory behind the same tensor pointers.
void LSEENDInput::resetState() { state_.reset(); }

void LSEENDInput::setOutputProbs(std::shared_ptr<MLMultiArray> outputProbs) {
  outputProbs_ = std::move(outputProbs);
  bindOutputs();
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures,
                             std::span<const float> decoderMask, std::optional<int> warmupFrames) {
  copyChecked(decoderMask, *decoderMask_);
  copyChecked(melFeatures, *melFeatures_);
  // Reached only when both copies succeeded, so a size error keeps the previous count. A mask of 0
  // 0 0 1 1 without an explicit count gives 3.
  warmupFrames_ = warmupFrames.value_or(static_cast<int>(
      std::count_if(decoderMask.begin(), decoderMask.end(), [](float v) { return v == 0.0f; })));
}

std::set<std::string> LSEENDInput::featureNames() const {
  return {"features", "enc_kv",     "enc_scale", "enc_conv_cache",
          "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<platform::MLFeatureValue> LSEENDInput::featureValue(
    const std::string& featureName) const {
  // Built on each call from the current members, so a replaced state is seen at once. The names
  // must stay in step with featureNames.
  const std::pair<const char*, const std::shared_ptr<MLMultiArray>*> inputs[] = {
      {"features", &melFeatures_},
      {"enc_kv", &state_.encRetKv},
      {"enc_scale", &state_.encRetScale},
      {"enc_conv_cache", &state_.encConvCache},
      {"cnn_window", &state_.cnnWindow},
      {"dec_kv", &state_.decRetKv},
      {"dec_scale", &state_.decRetScale},
      {"valid_mask", &decoderMask_},
  };
  for (const auto& [name, tensor] : inputs) {
    if (featureName == name) return platform::MLFeatureValue(*tensor);
  }
  return std::nullopt;
}

void LSEENDInput::bindOutputs() {
  predictionOptions_.outputBackings = {
      {"probs", outputProbs_},
      {"enc_kv_new", state_.encRetKv},
      {"enc_scale_new", state_.encRetScale},
      {"enc_conv_cache_new", state_.encConvCache},
      {"cnn_window_new", state_.cnnWindow},
      {"dec_kv_new", state_.decRetKv},
      {"dec_scale_new", state_.decRetScale},
  };
}

}  // namespace sonarelle
