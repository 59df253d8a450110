// RunLoop is a thread's event loop. While a thread runs its loop, the loop calls on that thread the
// timers added to it once they are due, the blocks other threads hand it with perform(), and the
// sources signalled to it (an accessibility observer delivers its notifications through one). Code
// that must keep receiving such callbacks while it waits, such as an application's main loop or a
// paste waiting for evidence that it landed, waits by running its run loop.
//
// Time is the machine clock's (MachineClock.h): under simulated time a loop that waits for a date
// moves the clock there. On the real clock a perform() or signal() wakes a waiting loop at once;
// on a virtual clock it is seen when the wait for the next date ends. The loop has one mode, the
// default one. Blocks, timers and sources must not throw.
#pragma once

#include <functional>
#include <memory>

#include "Concurrency/Clock.h"

namespace platform {

// A source of events for run loops: after signal(), every loop it was added to calls `perform`
// once on its own thread the next time it runs, however many signals came in between.
class RunLoopSource {
 public:
  explicit RunLoopSource(std::function<void()> perform);
  RunLoopSource(const RunLoopSource&) = delete;
  RunLoopSource& operator=(const RunLoopSource&) = delete;

  // Marks the source ready and wakes its loops. Any thread.
  void signal();

 private:
  friend class RunLoop;
  struct State;
  std::shared_ptr<State> state_;
};

class RunLoop {
 public:
  // The calling thread's loop, made on first use; on the process's main thread it is main().
  static RunLoop& current();
  // The loop of the process's main thread, which the application and the simulated desktop use.
  static RunLoop& main();

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Adds `source`; the loop drops it by itself once nobody else holds it.
  void addSource(const std::shared_ptr<RunLoopSource>& source);
  // Calls `action` once, on the first run of the loop at or after `fireDate`. Timers due at the
  // same date fire in the order they were added.
  void addTimer(Clock::Instant fireDate, std::function<void()> action);
  // Calls `block` on the loop's thread the next time it runs. Any thread.
  void perform(std::function<void()> block);

  // Runs the loop until a source or block has been handled or `limitDate` has come; timers fire
  // meanwhile without ending the run. Returns whether a source or block was handled. Unlike the
  // platform's loop it waits for `limitDate` even when it has nothing to wait for, so a caller
  // that polls in slices never spins.
  bool runUntil(Clock::Instant limitDate);
  // Runs the loop until stop().
  void run();
  // Ends the run() in progress on the loop, or the next one when none is. Any thread.
  void stop();

 private:
  friend class RunLoopSource;
  RunLoop();
  struct State;

  // One pass over due timers, performed blocks and signalled sources; true when a block or
  // source was handled.
  bool runOnePass();
  void waitUntil(Clock::Instant wakeDate);
  Clock::Instant nextTimerDate() const;

  std::shared_ptr<State> state_;
};

}  // namespace platform
