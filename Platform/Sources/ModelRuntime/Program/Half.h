// Half converts between IEEE binary16 bit patterns and fp32 through Numerics, whose runs use
// the F16C instructions where the processor has them (the runtime converts whole tensors at
// every fp16 boundary).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::mil {

float halfToFloat(uint16_t bits);
// Rounds to nearest even; overflow gives infinity, NaN stays NaN.
uint16_t floatToHalf(float value);

void halfToFloat(const uint16_t* source, float* destination, size_t count);
void floatToHalf(const float* source, uint16_t* destination, size_t count);
// Rounds each value in place to the nearest fp16 value, so fp32 storage holds fp16 results.
void roundToHalf(float* values, size_t count);

}  // namespace platform::mil
