// VectorMath holds loops over float arrays for the transcendental functions the activations
// need, written so the compiler vectorises them (a range-reduced polynomial exp, tanh from it).
// Accuracy is within a few ulp of the C library.
#pragma once

#include <cstddef>

namespace platform::mil {

void vectorExp(const float* x, float* y, size_t n);
void vectorTanh(const float* x, float* y, size_t n);
void vectorSigmoid(const float* x, float* y, size_t n);
// x · sigmoid(x); y may be x.
void vectorSilu(const float* x, float* y, size_t n);
// erf within about 2e-7: a series below 0.5, the complementary function's rational fit above.
void vectorErf(const float* x, float* y, size_t n);
// The largest of n > 0 values.
float vectorMax(const float* x, size_t n);
// y = exp(x - shift), returning the sum of y (a softmax's numerators and denominator).
float vectorShiftedExpSum(const float* x, float* y, size_t n, float shift);

}  // namespace platform::mil
