/*
 * Checks that sleeping on this clock moves its time forward without outside help and runs the
 * actions that fall due on the way.
 */
#include "Concurrency/AutoAdvancingClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::AutoAdvancingClock;

TEST(AutoAdvancingClockTests, SleepMovesTimeAndRunsTheActionsOnTheWay) {
  AutoAdvancingClock clock;
  const auto start = clock.now();
  std::vector<std::chrono::nanoseconds> fired;
  clock.schedule(start + 3s, [&] { fired.push_back(clock.now() - start); });
  clock.schedule(start + 1s, [&] { fired.push_back(clock.now() - start); });
  clock.sleepFor(2s);
  EXPECT_EQ(clock.now() - start, 2s);
  // The action due at 3 s stays pending, and the other one reads its own due time of 1 s, not the
  // end of the sleep.
  EXPECT_EQ(fired, std::vector<std::chrono::nanoseconds>{1s});
  clock.sleepUntil(start);  // a deadline in the past changes nothing
  EXPECT_EQ(clock.now() - start, 2s);
}

}  // namespace
