// Whole-array operations the toolkit adds to model arrays: make, fill, copy, touch and print. They use
// block moves when the layout allows and fall back to element-wise access for padded or
// otherwise non-dense layouts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

// int32Scalar is a new Int32 array of shape [1] holding `value`, the form of model inputs such as
// lengths and query ids.
std::shared_ptr<platform::MLMultiArray> int32Scalar(std::int32_t value);

// scaledWaveform is a new Float32 array of shape [1, N] holding each of the N samples times
// `scale`, the "waveform" input of the recognisers' front ends.
std::shared_ptr<platform::MLMultiArray> scaledWaveform(const std::vector<float>& samples, float scale);

// resetData sets every element to `value`. A densely packed array is cleared in one block for 0
// and filled directly for Int32, Float64 and Float32; anything else goes element by element.
void resetData(platform::MLMultiArray& array, double value);

// copyData copies the source's elements into `destination` at the same row-major indices: in one
// block when both have the same type, shape and strides and the destination is densely packed,
// element by element otherwise. Precondition: the source has at least destination.count()
// elements.
void copyData(platform::MLMultiArray& destination, const platform::MLMultiArray& source);

// prefetchToNeuralEngine reads the first and the last element of a non-empty array, only to
// bring its memory in.
void prefetchToNeuralEngine(const platform::MLMultiArray& array);

// bracketedShape prints a shape the way error messages show it: "[1, 640, 2]", "[]" for none.
std::string bracketedShape(const std::vector<int>& shape);

}  // namespace sonarelle
