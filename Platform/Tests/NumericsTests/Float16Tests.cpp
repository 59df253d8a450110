/*
 * These tests hold the conversions between 32-bit and 16-bit floats to exact bit patterns. The
 * 16-bit format has only 65536 patterns, so widening is checked for each of them against a value
 * computed in double, and narrowing is checked at and right beside the midpoint of neighbouring
 * values. A table covers zeros, infinities, overflow and underflow. The single-value functions
 * then serve as the reference for the buffer conversions, so a failure in the earlier tests makes
 * the buffer results meaningless.
 */
#include "Numerics/Float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using platform::float16ToFloat32;
using platform::float32ToFloat16;

// The value of a finite half, computed independently in double.
double referenceValue(std::uint16_t bits) {
  // The all-ones exponent must be kept out by the caller: 0x7c00 would give 1024 · 2^6 = 65536
  // here, not infinity.
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  // Exponent 0 has no implicit leading bit, so 0x0001 is 2^-24. Otherwise 1024 is that bit: 0x3c00
  // has exponent 15 and mantissa 0, giving 1024 · 2^-10 = 1.
  const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24)
                                         : std::ldexp(1024 + mantissa, exponent - 25);
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

bool isHalfNaN(std::uint16_t bits) { return (bits & 0x7c00) == 0x7c00 && (bits & 0x3ff) != 0; }

TEST(Float16Tests, WidensEveryHalfExactlyAndNarrowsItBack) {
  // The counter is wider than a half because a 16-bit one would wrap after 0xffff and never end
  // the loop.
  for (std::uint32_t value = 0; value <= 0xffff; ++value) {
    const auto bits = static_cast<std::uint16_t>(value);
    const float widened = float16ToFloat32(bits);
    if (isHalfNaN(bits)) {
      ASSERT_TRUE(std::isnan(widened)) << std::hex << bits;
      // Payload and sign survive; the way back is the quiet form of the same NaN.
      EXPECT_EQ(float32ToFloat16(widened), bits | 0x200) << std::hex << bits;
      // NaNs skip the exact round trip below, since one with bit 0x200 clear comes back with it
      // set.
      continue;
    }
    if ((bits & 0x7c00) == 0x7c00) {
      EXPECT_TRUE(std::isinf(widened)) << std::hex << bits;
    } else {
      EXPECT_EQ(static_cast<double>(widened), referenceValue(bits)) << std::hex << bits;
    }
    // Equality treats 0 and -0 as the same, so the sign needs its own check.
    EXPECT_EQ(std::signbit(widened), (bits & 0x8000) != 0) << std::hex << bits;
    ASSERT_EQ(float32ToFloat16(widened), bits) << std::hex << bits;
  }
}

TEST(Float16Tests, RoundsToNearestWithTiesToEvenBetweenEveryPairOfNeighbours) {
  for (std::uint16_t sign : {std::uint16_t{0}, std::uint16_t{0x8000}}) {
    // Each finite half and the next one up in magnitude, infinity included as the last neighbour.
    for (std::uint16_t low = 0; low < 0x7c00; ++low) {
      const auto lowBits = static_cast<std::uint16_t>(sign | low);
      const auto highBits = static_cast<std::uint16_t>(sign | (low + 1));
      // Past 0x7bff (65504) the next step would be 65536, which stands in for infinity so that a
      // midpoint exists. That midpoint, 65520, goes to infinity because 0x7bff is odd.
      const double highValue = low + 1 == 0x7c00 ? std::copysign(65536.0, sign ? -1.0 : 1.0)
                                                 : referenceValue(highBits);
      // Twelve significant bits at most: the midpoint is exact in single precision.
      const auto midpoint = static_cast<float>((referenceValue(lowBits) + highValue) / 2);
      const std::uint16_t even = (low & 1) == 0 ? lowBits : highBits;
      ASSERT_EQ(float32ToFloat16(midpoint), even) << std::hex << lowBits;
      const float towardZero = std::nextafter(midpoint, 0.0f);
      // Doubling keeps the sign and grows the magnitude, so this steps outward for negative values
      // too. The midpoint is never zero; the smallest is 2^-25.
      const float awayFromZero = std::nextafter(midpoint, midpoint * 2);
      ASSERT_EQ(float32ToFloat16(towardZero), lowBits) << std::hex << lowBits;
      ASSERT_EQ(float32ToFloat16(awayFromZero), highBits) << std::hex << lowBits;
    }
  }
}

TEST(Float16Tests, NarrowsSpecialValues) {
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    std::uint16_t bits;
  };
  // The value 1e-8 lies below 2^-25, half the smallest subnormal, so it rounds to a zero that
  // keeps its sign. For -2.5 = -1.25 · 2^1 the fields are sign 0x8000, exponent 16 (0x4000) and
  // mantissa 0x100, together 0xc100.
  const Case cases[] = {
      {0.0f, 0x0000},       {-0.0f, 0x8000},        {infinity, 0x7c00},
      {-infinity, 0xfc00},  {1.0f, 0x3c00},         {-2.5f, 0xc100},
      {65504.0f, 0x7bff},   {1e6f, 0x7c00},         {-1e6f, 0xfc00},
      {1e-8f, 0x0000},      {-1e-8f, 0x8000},       {std::numeric_limits<float>::denorm_min(), 0},
      {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -14), 0x0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(float32ToFloat16(c.value), c.bits);
  }
  EXPECT_TRUE(std::isnan(float16ToFloat32(float32ToFloat16(std::nanf("")))));
  // A NaN whose payload lies only in the low bits must not turn into infinity.
  EXPECT_TRUE(isHalfNaN(float32ToFloat16(std::bit_cast<float>(0x7f800001u))));
}

TEST(Float16Tests, ConvertsBuffers) {
  const float values[] = {0.5f, -1.0f, 3.0f, 1.0f / 3.0f};
  std::uint16_t halves[4];
  float back[4];
  platform::vImageConvert_PlanarFtoPlanar16F(values, halves, 4);
  platform::vImageConvert_Planar16FtoPlanarF(halves, back, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(halves[i], float32ToFloat16(values[i]));
    // One third is inexact in a half, so the result is compared with the single conversion and not
    // with the input.
    EXPECT_EQ(back[i], float16ToFloat32(halves[i]));
  }
}

TEST(Float16Tests, BulkConversionsEqualTheSingleValueOnes) {
  // Every half, in a run long enough for the vector path and with a tail past it.
  std::vector<std::uint16_t> halves(65536 + 5);
  // The cast wraps, so the last five elements repeat the patterns 0 to 4.
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
  std::vector<float> widened(halves.size());
  platform::vImageConvert_Planar16FtoPlanarF(halves.data(), widened.data(), halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) {
    // Comparing bits also covers NaN payloads and the sign of zero, which float equality cannot.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(widened[i]), std::bit_cast<std::uint32_t>(float16ToFloat32(halves[i])))
        << std::hex << halves[i];
  }
  // Floats spread over every exponent, specials and subnormals included.
  std::vector<float> floats;
  // The 64-bit counter can pass 0xffffffff and end the loop. A step of 4099 is far below the 2^23
  // patterns of one exponent, so none is skipped.
  for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4099) floats.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  std::vector<std::uint16_t> narrowed(floats.size());
  platform::vImageConvert_PlanarFtoPlanar16F(floats.data(), narrowed.data(), floats.size());
  for (std::size_t i = 0; i < floats.size(); ++i) {
    if (std::isnan(floats[i])) {
      ASSERT_TRUE(isHalfNaN(narrowed[i]));
      continue;
    }
    ASSERT_EQ(narrowed[i], float32ToFloat16(floats[i])) << floats[i];
  }
}

}  // namespace
