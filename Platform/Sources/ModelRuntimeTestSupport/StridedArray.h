// makeStridedArray builds the arrays tests need to stand for model outputs with a layout of
// their own (padded rows, transposed axes): zero-filled memory laid out with `strides`, owned by
// the array. Throws like MLMultiArray::make.
#pragma once

#include <memory>
#include <vector>

#include "ModelRuntime/MLMultiArray.h"

namespace platform {

std::shared_ptr<MLMultiArray> makeStridedArray(std::vector<int> shape,
                                               MLMultiArrayDataType dataType,
                                               std::vector<int> strides);

}  // namespace platform
