// Array helpers for tests of code that runs models.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ModelRuntime/MLFeatureDescription.h"
#include "ModelRuntime/MLMultiArray.h"

namespace platform {

// makeStridedArray builds the arrays tests need to stand for model outputs with a layout of
// their own (padded rows, transposed axes): zero-filled memory laid out with `strides`, as large
// as the strided extent the array lends, owned by the array. Throws like MLMultiArray::make.
std::shared_ptr<MLMultiArray> makeStridedArray(std::vector<int> shape,
                                               MLMultiArrayDataType dataType,
                                               std::vector<int> strides);

// valuesOf lists an array's elements in row-major order, honouring its strides.
std::vector<double> valuesOf(const MLMultiArray& array);

// multiArrayDescription describes a multi-array feature of a fixed `shape` and `dataType`, for
// the descriptions of doubles.
MLFeatureDescription multiArrayDescription(const std::string& name, std::vector<int> shape,
                                           MLMultiArrayDataType dataType = MLMultiArrayDataType::float32);

}  // namespace platform
