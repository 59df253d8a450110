// Model outputs are read as row-major Float32 runs, through ModelOutputReader. An array that is
// already laid out that way is read in place; any other layout or element type is gathered into
// a scratch copy first, so padded or transposed outputs are never misread.
#pragma once

#include <vector>

#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

// denseFloatValues returns the array's count() elements in row-major order: its own memory when
// it is dense Float32, else `scratch` filled from the array. Valid while both live unchanged.
// An array with a dimension of size 0 gives no values; one whose strides reach past its storage
// throws std::out_of_range naming its shape and strides, before anything is read.
const float* denseFloatValues(const platform::MLMultiArray& array, std::vector<float>& scratch);

}  // namespace sonarelle
