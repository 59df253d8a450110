/*
 * Checks that a call waiting on a continuation returns the value or throws the error it is resumed
 * with, whether that happens on another thread or inside the body, and that a second resume ends
 * the process.
 */
#include "Concurrency/CheckedContinuation.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Foundation/Error.h"

namespace {

using platform::CheckedContinuation;
using platform::withCheckedThrowingContinuation;

TEST(CheckedContinuationTests, ResumesFromAnotherThreadWithAValueOrAnError) {
  std::thread resumer;
  std::string value =
      withCheckedThrowingContinuation<std::string>([&](CheckedContinuation<std::string> c) {
        // The thread object lives outside the body because the waiting call can return while the
        // thread is still finishing; it is joined afterwards.
        resumer = std::thread([c] { c.resume(std::string("done")); });
      });
  resumer.join();
  EXPECT_EQ(value, "done");

  EXPECT_THROW(withCheckedThrowingContinuation<void>([&](CheckedContinuation<void> c) {
                 resumer = std::thread([c] { c.resumeThrowing(platform::Error("Test", 9)); });
               }),
               platform::Error);
  resumer.join();

  // Resumed before the wait starts.
  withCheckedThrowingContinuation<void>([](CheckedContinuation<void> c) { c.resume(); });
}

TEST(CheckedContinuationTests, ResumingTwiceStopsTheProcess) {
  // The threadsafe style runs the death statement in a freshly started process instead of a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(withCheckedThrowingContinuation<int>([](CheckedContinuation<int> c) {
                 c.resume(1);
                 c.resume(2);
               }),
               "resumed more than once");
}

}  // namespace
