/*
 * Checks how a task hands back its outcome and how cancellation reaches it. A cancel wakes a clock
 * sleep inside the task with CancellationError; the operation can let it pass, so that value()
 * rethrows it, or catch it and carry on as a cancelled task. With a virtual clock,
 * waitForSleepers() comes before cancel(), so the task is known to be asleep when the cancel
 * arrives.
 */
#include "Concurrency/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "Concurrency/RealClock.h"
#include "Concurrency/VirtualClock.h"
#include "Foundation/Error.h"

namespace {

using namespace std::chrono_literals;
using platform::CancellationError;
using platform::Task;

TEST(TaskTests, CancellingASleepingTaskWakesItWithCancellationError) {
  // The same behaviour on both clocks; the real one sleeps for an hour unless woken.
  std::vector<std::shared_ptr<platform::Clock>> clocks = {
      std::make_shared<platform::VirtualClock>(), std::make_shared<platform::RealClock>()};
  for (const auto& clock : clocks) {
    std::atomic<bool> sleptThrough{false};
    Task task([&] {
      clock->sleepFor(1h);
      sleptThrough = true;
    });
    // Only the virtual clock can tell that the sleep has begun. On the real one the cancel may
    // come before or during the sleep, and the outcome must be the same.
    if (auto* virtualClock = dynamic_cast<platform::VirtualClock*>(clock.get())) {
      virtualClock->waitForSleepers(1);
    }
    task.cancel();
    EXPECT_THROW(task.value(), CancellationError);
    EXPECT_TRUE(task.isCancelled());
    EXPECT_FALSE(sleptThrough);
  }
}

TEST(TaskTests, CancellationIsSeenOnlyInsideTheCancelledTask) {
  auto clock = std::make_shared<platform::VirtualClock>();
  std::atomic<bool> sawCancellation{false};
  Task task([&] {
    try {
      clock->sleepFor(1h);
    } catch (const CancellationError&) {
      sawCancellation = Task::isCurrentCancelled();
    }
    // The error was caught above, so value() throws only because of this call: catching the error
    // does not clear the cancellation.
    Task::checkCancellation();
  });
  clock->waitForSleepers(1);
  task.cancel();
  EXPECT_THROW(task.value(), CancellationError);
  EXPECT_TRUE(sawCancellation);
  // Outside any task nothing is ever cancelled.
  EXPECT_FALSE(Task::isCurrentCancelled());
  EXPECT_NO_THROW(Task::checkCancellation());
}

TEST(TaskTests, ValueRethrowsWhatTheOperationThrew) {
  Task task([] { throw platform::Error("Test", 7); });
  try {
    task.value();
    FAIL() << "value() returned";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.code(), 7);
  }
  int result = 0;
  Task succeeding([&] { result = 42; }, platform::TaskPriority::utility);
  // Once value() has returned the operation is over, so the plain int can be read without a lock.
  succeeding.value();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(succeeding.priority(), platform::TaskPriority::utility);
}

TEST(TaskTests, CancellationHandlerRunsOnCancelOrAtOnceWhenAlreadyCancelled) {
  auto clock = std::make_shared<platform::VirtualClock>();
  std::atomic<int> handlerRuns{0};
  std::atomic<bool> ranBeforeOperation{false};
  Task task([&] {
    platform::withTaskCancellationHandler([&] { clock->sleepFor(1h); }, [&] { ++handlerRuns; });
  });
  clock->waitForSleepers(1);
  task.cancel();
  // A repeated cancel must not run the handler again, so the count stays at 1.
  task.cancel();
  EXPECT_THROW(task.value(), CancellationError);
  EXPECT_EQ(handlerRuns, 1);

  Task alreadyCancelled([&] {
    try {
      clock->sleepFor(1h);
    } catch (const CancellationError&) {
    }
    // The task is cancelled already, so the handler runs first and sets the flag, and the
    // operation then returns 1. In the opposite order it would return 0.
    int result = platform::withTaskCancellationHandler(
        [&] { return ranBeforeOperation ? 1 : 0; }, [&] { ranBeforeOperation = true; });
    EXPECT_EQ(result, 1);
  });
  clock->waitForSleepers(1);
  alreadyCancelled.cancel();
  alreadyCancelled.value();
  EXPECT_TRUE(ranBeforeOperation);

  // Outside a task the handler never runs.
  bool outsideRan = false;
  platform::withTaskCancellationHandler([] {}, [&] { outsideRan = true; });
  EXPECT_FALSE(outsideRan);
}

}  // namespace
