// VadSampleMath turns seconds into sample counts and adds sample positions without overflow. The
// voice activity settings are plain settable numbers, so a duration can be NaN, infinite or far
// too large for a 64-bit count; every conversion and sum here saturates instead of wrapping.
// Inline: the segmentation and streaming decisions call these once or twice per chunk.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace sonarelle::VadSampleMath {

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// seconds × rate truncated toward zero; NaN gives 0, infinities and products beyond the 64-bit
// range give the nearest 64-bit limit.
inline std::int64_t samples(double seconds, double rate) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63, the first value out of range
  // The bounds are whole numbers, so checking before truncating decides alike; the conversion
  // itself truncates toward zero, without a round trip through std::trunc.
  const double product = seconds * rate;
  if (std::isnan(product)) return 0;
  if (product >= kLimit) return kMax;
  if (product <= -kLimit) return kMin;
  return static_cast<std::int64_t>(product);
}

// a + b and a − b, held at the 64-bit limits.
inline std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

inline std::int64_t subtract(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kMax : kMin;
  return difference;
}

}  // namespace sonarelle::VadSampleMath
