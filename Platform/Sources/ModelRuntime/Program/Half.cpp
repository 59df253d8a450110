/*
 * Converts between fp16 bit patterns and fp32 through Numerics, singly or in runs; rounding in
 * place is a trip to fp16 and back.
 */
#include "Half.h"

#include <algorithm>

#include "Numerics/Float16.h"

namespace platform::mil {

float halfToFloat(uint16_t bits) { return float16ToFloat32(bits); }

uint16_t floatToHalf(float value) { return float32ToFloat16(value); }

void halfToFloat(const uint16_t* source, float* destination, size_t count) {
  vImageConvert_Planar16FtoPlanarF(source, destination, count);
}

void floatToHalf(const float* source, uint16_t* destination, size_t count) {
  vImageConvert_PlanarFtoPlanar16F(source, destination, count);
}

void roundToHalf(float* values, size_t count) {
  // Through a small buffer, so each piece stays in cache between the two conversions.
  uint16_t halves[512];
  for (size_t at = 0; at < count; at += 512) {
    // The last piece may be shorter: 1300 values go as 512, 512 and 276.
    const size_t n = std::min<size_t>(512, count - at);
    vImageConvert_PlanarFtoPlanar16F(values + at, halves, n);
    // Every fp16 number is exact in fp32, so only the narrowing above changes a value.
    vImageConvert_Planar16FtoPlanarF(halves, values + at, n);
  }
}

}  // namespace platform::mil
