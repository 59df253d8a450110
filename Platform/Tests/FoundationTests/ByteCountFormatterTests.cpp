/*
 * Checks how byte counts turn into text in multiples of 1024, with grouping, rounding and sign.
 */
#include "Foundation/ByteCountFormatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(ByteCountFormatterTests, FormatsMemoryInBinaryMultiples) {
  constexpr std::int64_t kKB = 1024;
  constexpr std::int64_t kMB = kKB * 1024;
  constexpr std::int64_t kGB = kMB * 1024;
  struct Case {
    std::int64_t bytes;
    const char* expected;
  };
  // Decimals grow with the unit: 1.5 KB gives 2 KB, 1.01 MB gives 1 MB, and 16616005632 / 1024^3 =
  // 15.4749 gives 15.47 GB. Trailing zeros are dropped. The smallest value has no positive
  // counterpart in 64 bits, so its magnitude of 2^63 needs care.
  const Case cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1000, "1,000 bytes"},
      {1023, "1,023 bytes"},
      {kKB, "1 KB"},
      {kKB + kKB / 2, "2 KB"},
      {1023 * kKB, "1,023 KB"},
      {kMB - 100, "1 MB"},  // 1023.9 KB rounds into the next unit
      {kMB + kMB / 2, "1.5 MB"},
      {kMB + kMB / 100, "1 MB"},
      {16 * kGB, "16 GB"},
      {32 * kGB, "32 GB"},
      {16616005632, "15.47 GB"},
      {kGB + kGB / 4, "1.25 GB"},
      {1024 * kGB, "1 TB"},
      {-2 * kKB, "-2 KB"},
      {std::numeric_limits<std::int64_t>::max(), "8 EB"},
      {std::numeric_limits<std::int64_t>::min(), "-8 EB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes));
    EXPECT_EQ(platform::ByteCountFormatter::stringFromByteCount(c.bytes), c.expected);
  }
}

}  // namespace
