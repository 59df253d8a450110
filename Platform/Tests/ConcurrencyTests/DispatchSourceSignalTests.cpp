#include "Concurrency/DispatchSourceSignal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "Concurrency/CheckedContinuation.h"
#include "Concurrency/DispatchQueue.h"

namespace {

using platform::CheckedContinuation;
using platform::DispatchQueue;
using platform::DispatchSourceSignal;

// Runs in a process of its own, started for this test alone, so no other thread can take the
// signal. Exits 0 when the handler ran on the queue; an unhandled SIGTERM would kill it, an ignored
// one would leave it to the alarm.
[[noreturn]] void receiveTerminationThroughTheSource() {
  alarm(30);  // a lost signal ends the child instead of hanging it
  auto queue = std::make_shared<DispatchQueue>("main");
  DispatchSourceSignal source(SIGTERM, queue);
  std::signal(SIGTERM, SIG_IGN);
  platform::withCheckedThrowingContinuation<void>([&](CheckedContinuation<void> handled) {
    source.setEventHandler([&queue, handled] {
      if (queue->isCurrent()) handled.resume();
    });
    source.resume();
    kill(getpid(), SIGTERM);
  });
  source.cancel();
  std::exit(0);
}

TEST(DispatchSourceSignalTests, DeliversSigtermToItsHandlerOnTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(receiveTerminationThroughTheSource(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
