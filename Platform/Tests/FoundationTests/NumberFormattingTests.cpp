#include "Foundation/NumberFormatting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using platform::NumberFormatting::description;
using platform::NumberFormatting::formatFixed;

TEST(NumberFormattingTests, DoubleDescriptionIsShortestWithAFractionalPart) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},
      {0.25, "0.25"},
      {44100.0, "44100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {9007199254740992.0, "9007199254740992.0"},  // 2^53, the last plain integer
      {9007199254740994.0, "9.007199254740994e+15"},
      {1e16, "1e+16"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(description(c.value), c.text);
  }
}

TEST(NumberFormattingTests, FloatDescriptionIsItsOwnShortestForm) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {4.0f, "4.0"},
      {0.875f, "0.875"},
      {16777216.0f, "16777216.0"},  // 2^24, the last plain integer
      {16777218.0f, "1.6777218e+07"},
      {0.00001f, "1e-05"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(description(c.value), c.text);
  }
  EXPECT_EQ(description(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(NumberFormattingTests, FormatFixedMatchesPrintf) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {3.14159, 3, "3.142"},  {2.0, 1, "2.0"},      {0.125, 2, "0.12"},  // half to even, exactly
      {0.135, 2, "0.14"},     {2.5, 0, "2"},        {-0.04, 1, "-0.0"},
      {1e20, 2, "100000000000000000000.00"},        {std::nan(""), 2, "nan"},
      {-std::numeric_limits<double>::infinity(), 1, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatFixed(c.value, c.decimals), c.text);
  }
}

}  // namespace
