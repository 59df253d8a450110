#include "Half.h"

#include <cpuid.h>
#include <immintrin.h>

#include "Numerics/Float16.h"

namespace platform::mil {

namespace {

// F16C is read from CPUID directly: clang 14's __builtin_cpu_supports does not know "f16c".
bool hasF16C() {
  static const bool present = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & bit_F16C) != 0 && __builtin_cpu_supports("avx");
  }();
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

float halfToFloat(uint16_t bits) { return float16ToFloat32(bits); }

uint16_t floatToHalf(float value) { return float32ToFloat16(value); }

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
