// DispatchSourceTimer calls an event handler on a serial queue at a first deadline and then, when
// it repeats, once per interval. Deadlines are read on the queue's clock, so a timer on a queue
// made with a VirtualClock fires only as the test advances that clock.
//
// Life cycle: make it, schedule() and setEventHandler() in any order, resume() to start it,
// cancel() to stop it (the destructor cancels too). A fire that finds the previous one still
// waiting on the queue is folded into it, so a slow handler never piles up calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Concurrency/Clock.h"

namespace platform {

class DispatchQueue;

class DispatchSourceTimer {
 public:
  explicit DispatchSourceTimer(std::shared_ptr<DispatchQueue> queue);
  ~DispatchSourceTimer();
  DispatchSourceTimer(const DispatchSourceTimer&) = delete;
  DispatchSourceTimer& operator=(const DispatchSourceTimer&) = delete;

  // Fires first at `deadline`, then every `repeating` (which must be positive) when given. Fires
  // due while the clock was behind are folded into one. Replaces any earlier schedule. `leeway`
  // is how late a fire may come; this timer always aims at the deadline itself.
  void schedule(Clock::Instant deadline, std::optional<Clock::Duration> repeating = std::nullopt,
                Clock::Duration leeway = Clock::Duration::zero());
  // Replaces the handler; a fire calls the handler set when it runs on the queue.
  void setEventHandler(std::function<void()> handler);
  // Starts the timer. Later calls do nothing.
  void resume();
  // Stops the timer for good and drops its handler. A handler running at that moment finishes;
  // cancel() does not wait for it, so it may be called under a lock the handler takes.
  void cancel();
  bool isCancelled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
