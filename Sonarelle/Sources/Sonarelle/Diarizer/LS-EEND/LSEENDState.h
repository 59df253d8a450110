// LSEENDState is the whole memory of an LS-EEND model between steps: six Float32 cache tensors
// over 64-byte-aligned storage, which a step reads and overwrites in place.
//
//   encRetKv      [encNLayers, 1, nHeads, headDim, headDim]       "enc_kv"         / "enc_kv_new"
//   encRetScale   [encNLayers, 1]                                 "enc_scale"      / "enc_scale_new"
//   encConvCache  [encNLayers, 1, convKernelSize, nUnits]         "enc_conv_cache" / "enc_conv_cache_new"
//   cnnWindow     [1, nUnits, 2 × convDelay]                      "cnn_window"     / "cnn_window_new"
//   decRetKv      [decNLayers, maxNspks, nHeads, headDim, headDim] "dec_kv"        / "dec_kv_new"
//   decRetScale   [decNLayers, 1]                                 "dec_scale"      / "dec_scale_new"
//
// Move-only: the tensors are bound to a model input, so a state is never duplicated by
// accident; copy() makes a deep copy.
#pragma once

#include <memory>

#include "Diarizer/LS-EEND/LSEENDMetadata.h"

namespace platform {
class MLMultiArray;
}

namespace sonarelle {

class LSEENDState {
 public:
  using Tensor = std::shared_ptr<platform::MLMultiArray>;

  // Six zeroed tensors shaped for `metadata`. Throws ANEMemoryUtils::ANEMemoryError (or the
  // platform's error) when one cannot be allocated; those made before are released.
  explicit LSEENDState(const LSEENDMetadata& metadata);
  // Takes the six tensors as they are.
  LSEENDState(Tensor encRetKv, Tensor encRetScale, Tensor encConvCache, Tensor cnnWindow,
              Tensor decRetKv, Tensor decRetScale);
  LSEENDState(LSEENDState&&) noexcept = default;
  LSEENDState& operator=(LSEENDState&&) noexcept = default;
  LSEENDState(const LSEENDState&) = delete;
  LSEENDState& operator=(const LSEENDState&) = delete;

  // reset zeroes every element in place; the tensors stay the same objects.
  void reset();
  // copy returns a state over freshly allocated tensors holding this state's values. Throws like
  // the allocating constructor.
  LSEENDState copy() const;
  // copy(to:) writes this state's values into `other`'s tensors, allocating nothing.
  // Precondition: the same shapes.
  void copy(LSEENDState& other) const;

  Tensor encRetKv;
  Tensor encRetScale;
  Tensor encConvCache;
  Tensor cnnWindow;
  Tensor decRetKv;
  Tensor decRetScale;
};

}  // namespace sonarelle
