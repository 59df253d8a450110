/*
 * Checks an encoder output once, when the view is built, and reduces it to a base pointer, two
 * strides and a frame count. Each later frame copy is then only an index check, some pointer
 * arithmetic and a strided copy. Everything that depends on the axis order is settled in the
 * constructor, so copyFrame works the same way for both layouts.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/Precondition.h"
#include "Numerics/BLAS.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

EncoderFrameView::EncoderFrameView(std::shared_ptr<platform::MLMultiArray> encoderOutput,
                                   int validLength, int expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(std::move(encoderOutput)) {
  // Tests the member, because the parameter has already been moved from.
  platform::precondition(array != nullptr, "an encoder frame view needs an encoder output");
  const std::vector<int>& shape = array->shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid encoder output shape: " + bracketedShape(shape));
  }
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  }
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + bracketedShape(shape) +
                                     ", expected " + std::to_string(expectedHiddenSize));
  }
  timeStride = array->strides()[static_cast<std::size_t>(timeAxis)];
  hiddenStride = array->strides()[static_cast<std::size_t>(hiddenAxis)];
  // The platform's arrays never have negative strides; an array that did would be misread.
  if (timeStride < 0) {
    throw ASRError::processingFailed("Invalid time stride: " + std::to_string(timeStride));
  }
  // Frames past validLength are left out: 188 frames with a validLength of 120 give 120. A
  // validLength of zero or less fails the next test.
  count = std::min(shape[static_cast<std::size_t>(timeAxis)], validLength);
  if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (array->dataType() != platform::MLMultiArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     platform::description(array->dataType()));
  }
  // The storage check comes before the pointer is taken, so copyFrame can rely on the strides
  // staying inside the array.
  const ModelOutputReader reader(*array, 3);
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("Encoder output"));
  basePointer = static_cast<const float*>(array->dataPointer());
  timeBaseOffset = 0;
}

void EncoderFrameView::copyFrame(int index, float* destination, int destinationStride) const {
  if (index < 0 || index >= count) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  }
  // The index is widened before it is multiplied, so the offset is not computed in int. In a dense
  // [1, 1024, 188] array the time stride is 1 and the hidden stride 188, so frame 5 is read at
  // offsets 5, 193, 381 and so on.
  const float* source =
      basePointer + static_cast<std::ptrdiff_t>(index) * timeStride + timeBaseOffset;
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  // Sizes and strides are 32-bit here, so they always fit the strided copy's arguments.
  platform::scopy(hiddenSize, source, hiddenStride, destination, destinationStride);
}

}  // namespace sonarelle
