#include "Numerics/Float16.h"

#include <bit>

#include <cpuid.h>
#include <immintrin.h>

namespace platform {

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

__attribute__((target("avx,f16c"))) void widenF16C(const std::uint16_t* source, float* destination,
                                                  std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) destination[i] = float16ToFloat32(source[i]);
}

__attribute__((target("avx,f16c"))) void narrowF16C(const float* source, std::uint16_t* destination,
                                                   std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), h);
  }
  for (; i < count; ++i) destination[i] = float32ToFloat16(source[i]);
}

}  // namespace

float float16ToFloat32(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1fu;
  std::uint32_t mantissa = bits & 0x3ffu;

  if (exponent == 0x1f) {
    // Infinity keeps a zero mantissa; a NaN keeps its payload and comes back quiet.
    const std::uint32_t quiet = mantissa != 0 ? 0x00400000u : 0u;
    return std::bit_cast<float>(sign | 0x7f800000u | quiet | (mantissa << 13));
  }
  if (exponent != 0) {
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  }
  if (mantissa == 0) return std::bit_cast<float>(sign);

  // A subnormal half is a normal float: shift the leading one into the implicit position.
  std::uint32_t floatExponent = 113;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --floatExponent;
  }
  mantissa &= 0x3ffu;
  return std::bit_cast<float>(sign | (floatExponent << 23) | (mantissa << 13));
}

std::uint16_t float32ToFloat16(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7fffffffu;

  if (magnitude >= 0x7f800000u) {
    if (magnitude == 0x7f800000u) return sign | 0x7c00u;
    // Keep the top of the payload and make sure the result stays a (quiet) NaN.
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
  }
  // 65520 lies halfway between the largest half (65504) and 65536; the tie goes to the even
  // neighbour, which is infinity.
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;

  const std::uint32_t exponent = magnitude >> 23;
  if (exponent < 113) {
    // Below the smallest normal half (2^-14): round to a multiple of 2^-24.
    if (exponent < 102) return sign;  // below 2^-25, which itself ties to zero
    const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    const std::uint32_t shift = 126 - exponent;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t remainder = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (remainder > halfway || (remainder == halfway && (half & 1u) != 0)) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }

  std::uint32_t half = ((exponent - 112) << 10) | ((magnitude >> 13) & 0x3ffu);
  const std::uint32_t remainder = magnitude & 0x1fffu;
  // A carry out of the mantissa correctly bumps the exponent.
  if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u) != 0)) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

void vImageConvert_Planar16FtoPlanarF(const std::uint16_t* source, float* destination,
                                      std::size_t count) {
  if (hasF16C()) return widenF16C(source, destination, count);
  for (std::size_t i = 0; i < count; ++i) destination[i] = float16ToFloat32(source[i]);
}

void vImageConvert_PlanarFtoPlanar16F(const float* source, std::uint16_t* destination,
                                      std::size_t count) {
  if (hasF16C()) return narrowF16C(source, destination, count);
  for (std::size_t i = 0; i < count; ++i) destination[i] = float32ToFloat16(source[i]);
}

}  // namespace platform
