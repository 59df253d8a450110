#include "Foundation/NumberParsing.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using platform::NumberParsing::parseDouble;
using platform::NumberParsing::parseFloat;
using platform::NumberParsing::parseInteger;

TEST(NumberParsingTests, IntegersFillTheWholeTextWithinSixtyFourBits) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  const Row rows[] = {
      {"2", 2},
      {"+2", 2},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"2.0", std::nullopt},
      {"1e1", std::nullopt},
      {"0x10", std::nullopt},
      {"+-2", std::nullopt},
      {"٣", std::nullopt},  // a digit of another script
      {std::string("2\0", 2), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseInteger(row.text), row.expected);
  }
}

TEST(NumberParsingTests, FloatsTakeDecimalHexadecimalAndSpecialSpellings) {
  struct Row {
    std::string text;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {"1.5", 1.5},
      {"1e1", 10.0},
      {"-2.5E-1", -0.25},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"0x1.8p1", 3.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"1e999", inf},
      {"", std::nullopt},
      {" 1.5", std::nullopt},
      {"1.5 ", std::nullopt},
      {"1,5", std::nullopt},
      {"0x", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseDouble(row.text), row.expected);
    std::optional<float> single = parseFloat(row.text);
    ASSERT_EQ(single.has_value(), row.expected.has_value());
    if (single) {
      EXPECT_EQ(*single, static_cast<float>(*row.expected));
    }
  }
  EXPECT_TRUE(std::isnan(*parseDouble("nan")));
  EXPECT_TRUE(std::isnan(*parseFloat("NaN")));
}

TEST(NumberParsingTests, FloatsRoundOnceToTheirOwnPrecision) {
  // Halfway between two floats only when read as a double first: 1 + 2^-24 + 2^-60 rounds up to
  // 1 + 2^-23 directly, but to 1 + 2^-24 as a double and then, ties to even, down to 1.
  const std::string text = "1.000000059604644776257986737988403547205962240695953369140625";
  EXPECT_EQ(*parseFloat(text), 1.0f + std::ldexp(1.0f, -23));
  EXPECT_EQ(static_cast<float>(*parseDouble(text)), 1.0f);
}

}  // namespace
