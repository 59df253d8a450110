// Clock is the one source of time for everything in this layer that waits: sleeps, delayed queue
// blocks and timers. Code takes the clock it should use (by default the real one, Clock::real()),
// so tests can hand in a VirtualClock and run minutes of polls, stall windows or back-off in no
// real time at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  // A reading of the monotonic clock, which does not advance while the machine sleeps.
  using Instant = std::chrono::time_point<std::chrono::steady_clock, Duration>;
  // A reading of the wall clock.
  using WallInstant = std::chrono::time_point<std::chrono::system_clock, Duration>;
  using ActionID = std::uint64_t;

  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  virtual WallInstant wallNow() const = 0;

  // Blocks the calling thread until `deadline`. Throws CancellationError when the calling task is
  // cancelled before or during the sleep; the cancellation wakes the sleeper at once.
  virtual void sleepUntil(Instant deadline) = 0;
  // sleepUntil(now() + duration), saturating instead of overflowing.
  void sleepFor(Duration duration);

  // Runs `action` once, at `deadline` or soon after, on a thread of the clock's choosing. Actions
  // run one at a time in deadline order and must return promptly (they hand work on to a queue).
  virtual ActionID schedule(Instant deadline, std::function<void()> action) = 0;
  // Keeps a scheduled action from running. Does nothing when it has run or is running; never
  // waits for it, so it may be called under a lock the action takes.
  virtual void cancelScheduled(ActionID id) = 0;

  // `now` moved on by `duration`, saturating at the largest instant.
  static Instant deadlineAfter(Instant now, Duration duration);

  // The process-wide real clock.
  static std::shared_ptr<Clock> real();

  // The clock of code that cannot be handed one, such as a retry back-off deep inside a download
  // or a process-wide timer queue: real() unless a ProcessDefaultOverride is in place. Read it at
  // each use rather than keeping it, so an override reaches code that runs later.
  static std::shared_ptr<Clock> processDefault();

  // Makes `clock` the process default for the override's lifetime, then restores the one before.
  // For tests: make it on the test's thread before the code under test starts; overrides nest.
  class ProcessDefaultOverride {
   public:
    explicit ProcessDefaultOverride(std::shared_ptr<Clock> clock);
    ~ProcessDefaultOverride();
    ProcessDefaultOverride(const ProcessDefaultOverride&) = delete;
    ProcessDefaultOverride& operator=(const ProcessDefaultOverride&) = delete;

   private:
    std::shared_ptr<Clock> previous_;
  };
};

}  // namespace platform
