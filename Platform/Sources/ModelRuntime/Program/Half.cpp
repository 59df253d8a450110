#include "Half.h"

#include <immintrin.h>

#include <cstring>

namespace platform::mil {

namespace {

uint32_t bitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float floatOf(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool hasF16C() {
  static const bool present = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
  return present;
}

__attribute__((target("avx,f16c"))) void halfToFloatF16C(const uint16_t* source, float* destination,
                                                        size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

__attribute__((target("avx,f16c"))) void floatToHalfF16C(const float* source, uint16_t* destination,
                                                        size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), h);
  }
  for (; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

__attribute__((target("avx,f16c"))) void roundToHalfF16C(float* values, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(values + i), _MM_FROUND_TO_NEAREST_INT);
    _mm256_storeu_ps(values + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) values[i] = halfToFloat(floatToHalf(values[i]));
}

}  // namespace

float halfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  if (exponent == 0x1f) return floatOf(sign | 0x7f800000u | (mantissa << 13));
  if (exponent != 0) return floatOf(sign | ((exponent + 112) << 23) | (mantissa << 13));
  // Subnormal: value = mantissa * 2^-24, exact in fp32.
  float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f;
  return sign ? -magnitude : magnitude;
}

uint16_t floatToHalf(float value) {
  uint32_t bits = bitsOf(value);
  uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u);  // NaN
  if (magnitude >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // overflow
  if (magnitude < 0x38800000u) {
    // Result is subnormal or zero: scale so that rounding happens at 2^-24.
    float scaled = floatOf(magnitude) * 16777216.0f;  // exact: times 2^24
    float rounded = __builtin_nearbyintf(scaled);
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(rounded));
  }
  uint32_t exponent = (magnitude >> 23) - 112;
  uint32_t mantissa = magnitude & 0x7fffffu;
  uint32_t half = (exponent << 10) | (mantissa >> 13);
  uint32_t rest = mantissa & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

void halfToFloat(const uint16_t* source, float* destination, size_t count) {
  if (hasF16C()) return halfToFloatF16C(source, destination, count);
  for (size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

void floatToHalf(const float* source, uint16_t* destination, size_t count) {
  if (hasF16C()) return floatToHalfF16C(source, destination, count);
  for (size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void roundToHalf(float* values, size_t count) {
  if (hasF16C()) return roundToHalfF16C(values, count);
  for (size_t i = 0; i < count; ++i) values[i] = halfToFloat(floatToHalf(values[i]));
}

}  // namespace platform::mil
