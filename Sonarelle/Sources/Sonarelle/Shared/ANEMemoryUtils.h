// ANEMemoryUtils makes model arrays in the layout the Neural Engine reads best and moves data
// between arrays. Aligned arrays are row-major with the innermost row padded to a multiple of
// aneTileSize elements, over memory aligned to aneAlignment bytes whose size is rounded up to
// aneAlignment bytes (at least aneAlignment). So [1, 3, 10] gets strides [48, 16, 1] and storage
// for 48 elements, of which 30 are used.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle::ANEMemoryUtils {

inline constexpr int aneAlignment = 64;  // bytes
inline constexpr int aneTileSize = 16;   // elements

// ANEMemoryError is the error of the aligned allocation and of the views. Two errors are equal
// when their kinds are.
class ANEMemoryError : public platform::Error {
 public:
  enum class Kind {
    allocationFailed,     // "Failed to allocate ANE-aligned memory."
    invalidShape,         // "Invalid shape for ANE-aligned array."
    unsupportedDataType,  // "Unsupported MLMultiArray data type for ANE memory operation."
    invalidArrayBounds,   // "Array bounds exceeded for zero-copy view."
  };

  explicit ANEMemoryError(Kind kind);

  Kind kind() const { return kind_; }
  std::shared_ptr<const platform::Error> clone() const override;
  friend bool operator==(const ANEMemoryError& a, const ANEMemoryError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

// createAlignedArray returns a new aligned array that owns its memory; with `zeroClear` every
// byte, padding included, is zero. Throws ANEMemoryError (allocationFailed) when the memory
// cannot be had or the array would span more elements than an int counts, or the platform's
// MLModelError when it refuses the shape.
std::shared_ptr<platform::MLMultiArray> createAlignedArray(const std::vector<int>& shape,
                                                           platform::MLMultiArrayDataType dataType,
                                                           bool zeroClear);

// calculateOptimalStrides gives the aligned strides of a shape: [] for [], [1] for one
// dimension, and otherwise row-major strides over an innermost row padded to a multiple of 16.
std::vector<int> calculateOptimalStrides(const std::vector<int>& shape);

// getElementSize is 2 for Float16, 8 for Float64 and 4 for every other type.
int getElementSize(platform::MLMultiArrayDataType dataType);

// strideAwareCopy copies every element of `from` into `to`, honouring each array's own strides,
// in block moves. Preconditions: equal shapes and data types, and an innermost stride of 1 in
// both. Where the strides are equal the padding is copied along.
void strideAwareCopy(const platform::MLMultiArray& from, platform::MLMultiArray& to);

// createZeroCopyView returns an array of `shape` over the source's memory from element `offset`
// on, with `strides` or else the aligned strides of the shape. The view writes through to the
// source and keeps it alive. Throws ANEMemoryError (invalidShape) when the view would reach past
// the source's extent (strides[0] · shape[0] elements), or the platform's error.
std::shared_ptr<platform::MLMultiArray> createZeroCopyView(
    const std::shared_ptr<platform::MLMultiArray>& source, int offset, const std::vector<int>& shape,
    const std::optional<std::vector<int>>& strides = std::nullopt);

// convertToFloat16 returns a new aligned Float16 array of the source's shape holding its values
// rounded to nearest. Throws ANEMemoryError (unsupportedDataType) for a source that is not
// Float32, (allocationFailed), or the platform's error.
std::shared_ptr<platform::MLMultiArray> convertToFloat16(const platform::MLMultiArray& source);

}  // namespace sonarelle::ANEMemoryUtils
