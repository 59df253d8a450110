/*
 * Checks that a task group ends only after its children have, and how errors and cancellation
 * spread through it. The first error from a child cancels its siblings and comes out of
 * withThrowingTaskGroup(), and cancelling the parent task cancels the children. The sleeps run on
 * a virtual clock, so waitForSleepers() can hold back the failure, the advance or the cancel until
 * the children are asleep.
 */
#include "Concurrency/ThrowingTaskGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include "Concurrency/VirtualClock.h"
#include "Foundation/Error.h"

namespace {

using namespace std::chrono_literals;
using platform::CancellationError;
using platform::Task;
using platform::ThrowingTaskGroup;
using platform::VirtualClock;
using platform::withThrowingTaskGroup;

TEST(ThrowingTaskGroupTests, FirstErrorCancelsTheSiblingsAndLeavesAfterThemAll) {
  auto clock = std::make_shared<VirtualClock>();
  std::atomic<int> siblingsCancelled{0};
  std::atomic<int> siblingsRunning{0};
  try {
    withThrowingTaskGroup<void>([&](ThrowingTaskGroup<void>& group) {
      for (int i = 0; i < 3; ++i) {
        group.addTask([&] {
          // This count goes down only in the catch below, so it ends at zero only if each sibling
          // was woken by a cancellation and got that far before the group left.
          ++siblingsRunning;
          try {
            clock->sleepFor(1h);
          } catch (const CancellationError&) {
            ++siblingsCancelled;
            --siblingsRunning;
            // Thrown on, so the siblings fail as well, yet the group must report the error that
            // came first.
            throw;
          }
        });
      }
      group.addTask([&] {
        // Waits until all three siblings sleep, so that each is cancelled in the middle of its
        // sleep and none before it was counted.
        clock->waitForSleepers(3);
        throw platform::Error("Test", 1);
      });
      while (group.next()) {
      }
    });
    FAIL() << "the group did not throw";
  } catch (const CancellationError&) {
    FAIL() << "a sibling's cancellation came out in place of the first error";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.code(), 1);
  }
  EXPECT_EQ(siblingsCancelled, 3);
  EXPECT_EQ(siblingsRunning, 0);
}

TEST(ThrowingTaskGroupTests, BoundedFanOutNeverRunsMoreThanTheLimit) {
  constexpr std::size_t kCount = 10;
  constexpr std::size_t kLimit = 3;
  auto clock = std::make_shared<VirtualClock>();
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> mostRunning{0};
  std::set<std::size_t> finished;

  Task download([&] {
    finished = withThrowingTaskGroup<std::size_t>([&](ThrowingTaskGroup<std::size_t>& group) {
      std::size_t started = 0;
      auto addNextTask = [&] {
        // index is copied when the child is created. started goes up right after, so reading it
        // inside the child could give a later number.
        group.addTask([&, index = started] {
          std::size_t now = ++running;
          std::size_t seen = mostRunning;
          // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
          // once the stored value is at least now.
          while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
          }
          clock->sleepFor(1s);
          // Goes down before the child ends, so a replacement added after next() has returned is
          // not counted together with it.
          --running;
          return index;
        });
        ++started;
      };
      while (started < kLimit) addNextTask();
      std::set<std::size_t> done;
      while (auto index = group.next()) {
        done.insert(*index);
        // One child goes in for each that came out, so at most three are in flight; after ten
        // starts the loop only drains the group.
        if (started < kCount) addNextTask();
      }
      return done;
    });
  });
  // Each round wakes the children asleep at that moment; the next ones start as they end.
  for (std::size_t remaining = kCount; remaining > 0; remaining -= std::min(remaining, kLimit)) {
    // remaining goes 10, 7, 4, 1, so the rounds wait for 3, 3, 3 and 1 sleepers.
    clock->waitForSleepers(std::min(remaining, kLimit));
    clock->advance(1s);
  }
  download.value();
  EXPECT_EQ(mostRunning, kLimit);
  // The set keeps distinct indices, so ten entries mean that no child's result was lost or handed
  // out twice.
  EXPECT_EQ(finished.size(), kCount);
}

TEST(ThrowingTaskGroupTests, CancellingTheParentCancelsTheChildren) {
  auto clock = std::make_shared<VirtualClock>();
  std::atomic<int> childrenCancelled{0};
  std::atomic<bool> lateChildSawCancellation{false};
  Task parent([&] {
    withThrowingTaskGroup<void>([&](ThrowingTaskGroup<void>& group) {
      for (int i = 0; i < 2; ++i) {
        group.addTask([&] {
          try {
            clock->sleepFor(1h);
          } catch (const CancellationError&) {
            ++childrenCancelled;
            throw;
          }
        });
      }
      group.waitForAll();
    });
  });
  // Both children must be asleep first, so that the cancel has to reach them through the parent
  // while it waits in the group.
  clock->waitForSleepers(2);
  parent.cancel();
  EXPECT_THROW(parent.value(), CancellationError);
  EXPECT_EQ(childrenCancelled, 2);

  // A child added to a group whose parent is cancelled already starts cancelled.
  Task cancelledParent([&] {
    try {
      clock->sleepFor(1h);
    } catch (const CancellationError&) {
    }
    // The parent swallowed its own CancellationError above, so it gets here while still cancelled.
    withThrowingTaskGroup<void>([&](ThrowingTaskGroup<void>& group) {
      EXPECT_TRUE(group.isCancelled());
      // Nothing collects this child. Its flag is set in time because the group waits for its
      // children before the call returns.
      group.addTask([&] { lateChildSawCancellation = Task::isCurrentCancelled(); });
    });
  });
  clock->waitForSleepers(1);
  cancelledParent.cancel();
  cancelledParent.value();
  EXPECT_TRUE(lateChildSawCancellation);
}

}  // namespace
