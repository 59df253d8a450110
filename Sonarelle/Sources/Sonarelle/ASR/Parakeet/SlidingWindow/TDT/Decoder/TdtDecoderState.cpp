/*
 * Creates, copies and advances the recurrent state that the decoder carries from step to step. A
 * new state starts with zeroed arrays, and update then swaps in the arrays from each model output.
 * update leaves lastToken and timeJump alone, so those are set elsewhere.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"

#include <exception>
#include <string>

#include "ASR/Parakeet/AsrTypes.h"
#include "Shared/ANEMemoryUtils.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> alignedStateArray(int decoderLayers) {
  auto array = ANEMemoryUtils::createAlignedArray({decoderLayers, 1, TdtDecoderState::hiddenSize},
                                                  MLMultiArrayDataType::float32, true);
  // Zeros are the starting state, so a new decode carries nothing over from earlier audio.
  resetData(*array, 0);
  return array;
}

// Allocates by shape alone, so the copy need not have the source's strides or its aligned storage.
std::shared_ptr<MLMultiArray> copyOf(const MLMultiArray& source) {
  auto copy = MLMultiArray::make(source.shape(), MLMultiArrayDataType::float32);
  copyData(*copy, source);
  return copy;
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(alignedStateArray(decoderLayers)), cellState(alignedStateArray(decoderLayers)) {}

// Turns any allocation failure into an ASRError, so callers handle one error type.
TdtDecoderState TdtDecoderState::make(int decoderLayers) {
  try {
    return TdtDecoderState(decoderLayers);
  } catch (const platform::Error& error) {
    throw ASRError::processingFailed("Failed to allocate decoder state: " +
                                     error.errorDescription());
  } catch (const std::exception& error) {
    throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") +
                                     error.what());
  }
}

// Both arrays are duplicated, so writing into one state's arrays leaves the other unchanged. A
// field added to the state must be copied here too.
TdtDecoderState TdtDecoderState::deepCopy(const TdtDecoderState& source) {
  TdtDecoderState copy;
  copy.hiddenState = copyOf(*source.hiddenState);
  copy.cellState = copyOf(*source.cellState);
  copy.lastToken = source.lastToken;
  copy.timeJump = source.timeJump;
  return copy;
}

void TdtDecoderState::update(const platform::MLFeatureProvider& output) {
  // Replaces the pointer and does not write into the old array, so other holders of that array
  // keep their values. If an output is absent, the previous array stays.
  if (auto h = multiArrayFeature(output, "h_out")) hiddenState = std::move(h);
  if (auto c = multiArrayFeature(output, "c_out")) cellState = std::move(c);
}

}  // namespace sonarelle
