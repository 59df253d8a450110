// VirtualClock is the clock of tests: its time moves only when the test advances it. Sleepers and
// scheduled actions (delayed queue blocks, timer fires) wait in deadline order, ties in the order
// they were made. advance() walks through them one at a time and, before it takes the next, waits
// until the work the last one set off has run: the woken sleeper's thread until it blocks again
// or its task ends, a timer's handler until it has returned on its queue, and any queue block or
// task they started in turn (see Activity.h). So when advance() returns, everything that was due
// has run, and the test can look at the results without waiting.
//
//   auto clock = std::make_shared<platform::VirtualClock>();
//   platform::Task task([&] { clock->sleepFor(2s); done = true; });
//   clock->waitForSleepers(1);
//   clock->advance(2s);          // returns after `done = true` has run
//
// A thread the clock waits for must not wait for the test thread itself, or advance() never
// returns; waiting in this layer's primitives (task values, streams, continuations, task groups)
// is fine, since a thread that blocks there stops counting.
#pragma once

#include <cstddef>
#include <memory>

#include "Concurrency/Clock.h"

namespace platform {

class VirtualClock : public Clock {
 public:
  // The monotonic reading starts at `start`, the wall reading at `wallStart`; both move together.
  // The default start lies an hour past the monotonic epoch, so readings a while back stay valid.
  explicit VirtualClock(Instant start = Instant(std::chrono::hours(1)),
                        WallInstant wallStart = kDefaultWallStart);
  // Wakes every thread still sleeping on the clock, so that a failed test does not hang.
  ~VirtualClock() override;

  Instant now() const override;
  WallInstant wallNow() const override;
  // Returns at once when `deadline` is not after now(); otherwise waits for advance().
  void sleepUntil(Instant deadline) override;
  // Actions run inside advance(), on the advancing thread; one due now runs at the next advance.
  ActionID schedule(Instant deadline, std::function<void()> action) override;
  void cancelScheduled(ActionID id) override;

  // Moves time forward by `duration`, running everything due on the way (see above).
  void advance(Duration duration);
  // Moves time forward to `deadline` (no change when it is in the past), likewise.
  void advanceTo(Instant deadline);
  // Runs what is due now without moving time.
  void runDueWork() { advanceTo(now()); }

  // The number of threads sleeping on this clock now.
  std::size_t sleeperCount() const;
  // Blocks until at least `count` threads sleep on this clock. Use it before advance() when the
  // sleeper is started by another thread and may not have gone to sleep yet.
  void waitForSleepers(std::size_t count) const;

  // 2025-01-01T00:00:00Z.
  static constexpr WallInstant kDefaultWallStart{std::chrono::seconds(1735689600)};

 private:
  struct State;

  std::shared_ptr<State> state_;
};

}  // namespace platform
