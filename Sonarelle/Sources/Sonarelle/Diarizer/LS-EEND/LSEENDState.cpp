/*
 * Allocates, clears and copies the six caches that carry a stream from one model step to the next.
 * Each cache is a tensor behind a shared pointer, so others can hold the same memory. For that
 * reason reset and copy(other) write into the existing tensors, while copy() allocates new ones to
 * get an independent state.
 */
#include "Diarizer/LS-EEND/LSEENDState.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "ModelRuntime/MLMultiArray.h"
#include "Shared/ANEMemoryUtils.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

LSEENDState::Tensor zeroedTensor(const std::vector<int>& shape) {
  LSEENDState::Tensor tensor =
      ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
  // Cleared once more the way reset() clears, padding included.
  std::memset(tensor->dataPointer(), 0, tensor->byteCount());
  return tensor;
}

// Matches shape and element type only; the strides may differ from the source, which is why the
// contents go through strideAwareCopy.
LSEENDState::Tensor sameShape(const MLMultiArray& source) {
  return ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
}

// The cast is unchecked and relies on metadata that has passed invalidField.
int asInt(std::int64_t value) { return static_cast<int>(value); }

}  // namespace

// With encNLayers 4, nHeads 4 and nUnits 256, encRetKv is [4, 1, 4, 64, 64]. The decoder's
// counterpart has maxNspks in place of the 1, one slot per speaker.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv(zeroedTensor({asInt(m.encNLayers), 1, asInt(m.nHeads), asInt(m.headDim()),
                             asInt(m.headDim())})),
      encRetScale(zeroedTensor({asInt(m.encNLayers), 1})),
      encConvCache(
          zeroedTensor({asInt(m.encNLayers), 1, asInt(m.convKernelSize), asInt(m.nUnits)})),
      cnnWindow(zeroedTensor({1, asInt(m.nUnits), asInt(2 * m.convDelay)})),
      decRetKv(zeroedTensor({asInt(m.decNLayers), asInt(m.maxNspks), asInt(m.nHeads),
                             asInt(m.headDim()), asInt(m.headDim())})),
      decRetScale(zeroedTensor({asInt(m.decNLayers), 1})) {}

// Adopts the tensors without copying, so a caller that keeps a pointer shares the memory.
LSEENDState::LSEENDState(Tensor encRetKv, Tensor encRetScale, Tensor encConvCache,
                         Tensor cnnWindow, Tensor decRetKv, Tensor decRetScale)
    : encRetKv(std::move(encRetKv)),
      encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)),
      decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

void LSEENDState::reset() {
  for (const Tensor* tensor :
       {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) {
    // All bits zero is 0.0f, so a byte fill is enough. The pointers stay the same, which keeps
    // LSEENDInput's output backings valid.
    std::memset((*tensor)->dataPointer(), 0, (*tensor)->byteCount());
  }
}

// All six tensors are allocated before anything is copied; a failed allocation leaves this state
// as it was.
LSEENDState LSEENDState::copy() const {
  LSEENDState result(sameShape(*encRetKv), sameShape(*encRetScale), sameShape(*encConvCache),
                     sameShape(*cnnWindow), sameShape(*decRetKv), sameShape(*decRetScale));
  copy(result);
  return result;
}

// Overwrites the contents of `other` and keeps its tensors, so bindings to them still hold. Its
// tensors are expected to have the shapes of this state's, as copy() arranges.
void LSEENDState::copy(LSEENDState& other) const {
  ANEMemoryUtils::strideAwareCopy(*encRetKv, *other.encRetKv);
  ANEMemoryUtils::strideAwareCopy(*encRetScale, *other.encRetScale);
  ANEMemoryUtils::strideAwareCopy(*encConvCache, *other.encConvCache);
  ANEMemoryUtils::strideAwareCopy(*cnnWindow, *other.cnnWindow);
  ANEMemoryUtils::strideAwareCopy(*decRetKv, *other.decRetKv);
  ANEMemoryUtils::strideAwareCopy(*decRetScale, *other.decRetScale);
}

}  // namespace sonarelle
