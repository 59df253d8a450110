/*
 * Converts seconds to sample counts and combines counts, replacing each out-of-range result with
 * the nearest 64-bit limit.
 */
#include "VAD/VadSampleMath.h"

#include <cmath>
#include <limits>

namespace sonarelle::VadSampleMath {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// 2^63 as a double: the first value a 64-bit count cannot hold.
constexpr double kLimit = 9223372036854775808.0;
}  // namespace

std::int64_t samples(double seconds, double rate) {
  const double product = std::trunc(seconds * rate);
  if (std::isnan(product)) return 0;
  if (product >= kLimit) return kMax;
  // -2^63 itself fits, so only smaller products are replaced before the cast.
  if (product < -kLimit) return kMin;
  return static_cast<std::int64_t>(product);
}

std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // A sum overflows only when both operands share a sign, so the sign of b tells which limit was
  // passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

std::int64_t subtract(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  // A difference overflows upward only when b is negative.
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kMax : kMin;
  return difference;
}

}  // namespace sonarelle::VadSampleMath
