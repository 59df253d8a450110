#include "Concurrency/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/DispatchQueue.h"
#include "Concurrency/Task.h"

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Task;
using platform::VirtualClock;

// A log that several threads append to.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(VirtualClockTests, WakesSleepersInDeadlineOrderAndWaitsForWhatTheyDo) {
  auto clock = std::make_shared<VirtualClock>();
  Clock::Instant start = clock->now();
  EventLog log;
  auto queue = std::make_shared<platform::DispatchQueue>("clock.test");
  // Started in the reverse order of their deadlines.
  Task late([&] {
    clock->sleepFor(3s);
    log.add("late");
  });
  clock->waitForSleepers(1);
  Task early([&] {
    clock->sleepFor(1s);
    // Work handed on to a queue counts as part of the wake-up.
    queue->async([&] { log.add("early on queue"); });
  });
  clock->waitForSleepers(2);
  Task looping([&] {
    for (int round = 1; round <= 2; ++round) {
      clock->sleepFor(1500ms);
      log.add("loop " + std::to_string(round));
    }
  });
  clock->waitForSleepers(3);

  clock->advance(2s);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"early on queue", "loop 1"}));
  EXPECT_EQ(clock->now(), start + 2s);

  // Both are due at 3 s; the sleep that began first wakes first.
  clock->advance(1s);
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"early on queue", "loop 1", "late", "loop 2"}));
  EXPECT_EQ(clock->sleeperCount(), 0u);
  late.value();
  early.value();
  looping.value();
}

TEST(VirtualClockTests, ASleepThatBeginsWhileTheClockPassesItsDeadlineEnds) {
  // A thread the clock does not wait for reads the time just as this one advances past its
  // deadline: it must not be listed after that advance and then wait for the next one. Both
  // sides start each round together, many times over, to meet in that window.
  VirtualClock clock;
  for (int round = 0; round < 20000; ++round) {
    const Clock::Instant deadline = Clock::deadlineAfter(clock.now(), 1ms);
    std::atomic<bool> go{false};
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
      while (!go) {
      }
      clock.sleepUntil(deadline);
      woke = true;
    });
    go = true;
    clock.advance(1ms);
    const auto giveUp = std::chrono::steady_clock::now() + 2s;
    while (!woke && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    const bool wokeInTime = woke;
    if (!wokeInTime) clock.advance(1ms);  // lets the sleeper end so the test can report
    sleeper.join();
    ASSERT_TRUE(wokeInTime) << "a sleep begun in round " << round << " outlived the advance past its deadline";
  }
}

TEST(VirtualClockTests, RunsScheduledActionsOnlyWhenDueAndNeverWhenCancelled) {
  VirtualClock clock;
  EventLog log;
  Clock::Instant start = clock.now();
  clock.schedule(start + 2s, [&] { log.add("two"); });
  Clock::ActionID dropped = clock.schedule(start + 1s, [&] { log.add("dropped"); });
  clock.schedule(start, [&] { log.add("now"); });
  clock.cancelScheduled(dropped);

  EXPECT_TRUE(log.events().empty());
  clock.runDueWork();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"now"}));
  clock.advanceTo(start + 5s);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"now", "two"}));
  EXPECT_EQ(clock.wallNow(), VirtualClock::kDefaultWallStart + 5s);
}

TEST(VirtualClockTests, ProcessDefaultIsTheRealClockUnlessOverriddenAndOverridesNest) {
  EXPECT_EQ(Clock::processDefault(), Clock::real());
  auto outer = std::make_shared<VirtualClock>();
  auto inner = std::make_shared<VirtualClock>();
  {
    Clock::ProcessDefaultOverride first(outer);
    EXPECT_EQ(Clock::processDefault(), outer);
    {
      Clock::ProcessDefaultOverride second(inner);
      EXPECT_EQ(Clock::processDefault(), inner);
    }
    EXPECT_EQ(Clock::processDefault(), outer);
    // Code that reads the default at each use sleeps on the override.
    Task sleeper([] { Clock::processDefault()->sleepFor(5s); });
    outer->waitForSleepers(1);
    outer->advance(5s);
    sleeper.value();
  }
  EXPECT_EQ(Clock::processDefault(), Clock::real());
}

}  // namespace
