/*
 * Checks the conversion between seconds since 1970 and since the 2001 reference date, 978307200
 * seconds later, and that now follows the system clock.
 */
#include "Foundation/Date.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(DateTests, ConvertsBetweenReferenceDateAndUnixTime) {
  EXPECT_EQ(platform::Date::fromTimeIntervalSince1970(978307200).timeIntervalSinceReferenceDate(),
            0.0);
  const platform::Date date(86400.5);
  EXPECT_EQ(date.timeIntervalSince1970(), 978307200 + 86400.5);
  EXPECT_EQ(date.addingTimeInterval(-0.5).timeIntervalSince(platform::Date()), 86400.0);
  EXPECT_LT(platform::Date(), date);
}

TEST(DateTests, NowIsTheWallClock) {
  // std::time counts whole seconds, so the finer reading taken afterwards should not be smaller.
  const double before = static_cast<double>(std::time(nullptr));
  const double now = platform::Date::now().timeIntervalSince1970();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 3600);
}

}  // namespace
