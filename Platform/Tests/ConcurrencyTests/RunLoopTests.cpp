/*
 * Checks a run loop that belongs to its thread, fires timers, performs signalled sources and runs
 * blocks handed over by other threads. runUntil() returns true when a source ended the run and
 * false when the deadline came first; timers do not end it. The timer and source runs use
 * simulated time in place of the machine clock, so their waits take no real time.
 */
#include "Concurrency/RunLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/AutoAdvancingClock.h"
#include "Concurrency/MachineClock.h"

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::RunLoop;
using platform::RunLoopSource;

class RunLoopTests : public ::testing::Test {
 protected:
  // The machine clock lives outside the fixture, so it is cleared after each test; otherwise a
  // simulated one would carry over into later tests.
  void TearDown() override { platform::setMachineClock(nullptr); }

  std::shared_ptr<platform::AutoAdvancingClock> useSimulatedTime() {
    auto clock = std::make_shared<platform::AutoAdvancingClock>();
    platform::setMachineClock(clock);
    return clock;
  }
};

TEST_F(RunLoopTests, TimersFireInDateOrderWithoutEndingTheRun) {
  auto clock = useSimulatedTime();
  const Clock::Instant start = clock->now();
  std::vector<std::string> fired;
  RunLoop& loop = RunLoop::current();
  loop.addTimer(start + 300ms, [&] { fired.push_back("c"); });
  loop.addTimer(start + 100ms, [&] { fired.push_back("a"); });
  loop.addTimer(start + 200ms, [&] { fired.push_back("b1"); });
  // Same date as b1: timers that tie fire in the order they were added.
  loop.addTimer(start + 200ms, [&] { fired.push_back("b2"); });
  loop.addTimer(start + 2s, [&] { fired.push_back("late"); });

  EXPECT_FALSE(loop.runUntil(start + 1s));
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b1", "b2", "c"}));
  EXPECT_EQ(clock->now(), start + 1s);
  loop.runUntil(start + 2s);  // leaves nothing behind for other tests
}

TEST_F(RunLoopTests, SignalledSourceRunsOnceAndEndsTheRun) {
  auto clock = useSimulatedTime();
  int performed = 0;
  auto source = std::make_shared<RunLoopSource>([&] { ++performed; });
  RunLoop::current().addSource(source);
  source->signal();
  // A second signal before the run does not add a second perform.
  source->signal();
  const Clock::Instant start = clock->now();
  EXPECT_TRUE(RunLoop::current().runUntil(start + 1s));
  EXPECT_EQ(performed, 1);
  EXPECT_EQ(clock->now(), start);  // it did not wait

  // The first run used up the signal, so this one lasts until its deadline.
  EXPECT_FALSE(RunLoop::current().runUntil(start + 10ms));
  EXPECT_EQ(performed, 1);
}

TEST_F(RunLoopTests, DropsASourceOnceNobodyElseHoldsIt) {
  auto source = std::make_shared<RunLoopSource>([] {});
  std::weak_ptr<RunLoopSource> watched = source;
  RunLoop::current().addSource(source);
  // The loop does not keep the source alive: releasing the last outside owner destroys it at once,
  // with no run in between.
  source.reset();
  EXPECT_TRUE(watched.expired());
}

TEST_F(RunLoopTests, BlockPerformedFromAnotherThreadRunsOnTheLoopsThreadAndStopsIt) {
  // On the real clock a waiting run() wakes for the block at once.
  RunLoop& loop = RunLoop::main();
  std::thread::id ranOn;
  std::thread other([&] {
    loop.perform([&] {
      ranOn = std::this_thread::get_id();
      // run() has no deadline, so this is what lets the test's thread go on to join().
      loop.stop();
    });
  });
  loop.run();
  other.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(RunLoopTests, EachThreadHasItsOwnLoop) {
  RunLoop* threadLoop = nullptr;
  std::thread other([&] { threadLoop = &RunLoop::current(); });
  other.join();
  // Only the address is compared; the loop itself is not touched after its thread has ended.
  EXPECT_NE(threadLoop, &RunLoop::main());
  EXPECT_EQ(&RunLoop::current(), &RunLoop::main());
}

}  // namespace
