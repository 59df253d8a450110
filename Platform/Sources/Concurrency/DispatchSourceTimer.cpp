/*
 * Once resumed, the timer keeps one action at a time armed on the queue's clock. When it runs,
 * fire() arms the next one if the timer repeats and passes deliver() to the queue, which calls the
 * handler. One mutex guards the state; it is held across calls to the clock but released before
 * the handler runs. Actions and deliveries share ownership of State, so a late one finds the timer
 * cancelled and does nothing.
 */
#include "Concurrency/DispatchSourceTimer.h"

#include <mutex>

#include "Concurrency/DispatchQueue.h"
#include "Foundation/Precondition.h"

namespace platform {

struct DispatchSourceTimer::State : std::enable_shared_from_this<State> {
  explicit State(std::shared_ptr<DispatchQueue> queue)
      : queue(std::move(queue)), clock(this->queue->clock()) {}

  const std::shared_ptr<DispatchQueue> queue;
  const std::shared_ptr<Clock> clock;

  mutable std::mutex mutex;
  std::function<void()> handler;
  std::optional<Clock::Instant> deadline;
  std::optional<Clock::Duration> interval;
  Clock::Duration leeway{0};
  bool resumed = false;
  bool cancelled = false;
  // A fire handed to the queue whose handler has not run yet.
  bool firePending = false;
  std::optional<Clock::ActionID> armed;
  // Tells a fire of an earlier schedule, still on its way, from the current one.
  std::uint64_t generation = 0;

  void armLocked(Clock::Instant at) {
    armed = clock->schedule(at, [self = shared_from_this(), generation = generation] {
      self->fire(generation);
    });
  }

  void disarmLocked() {
    if (armed) clock->cancelScheduled(*armed);
    armed.reset();
  }

  void fire(std::uint64_t firedGeneration) {
    {
      std::lock_guard lock(mutex);
      // cancelScheduled() can't stop an action that is already running, so a stale one may get
      // here after schedule() has raised the generation.
      if (cancelled || firedGeneration != generation || !deadline) return;
      armed.reset();
      Clock::Instant due = *deadline;
      deadline.reset();
      if (interval) {
        Clock::Instant next = Clock::deadlineAfter(due, *interval);
        Clock::Instant now = clock->now();
        // Skips to the first multiple of the interval after now: due 100, interval 10 and now 135
        // give (35 / 10 + 1) * 10 = 40, so next is 140. Counting from due rather than from now
        // keeps the timer from drifting.
        if (next <= now) next = Clock::deadlineAfter(due, ((now - due) / *interval + 1) * *interval);
        deadline = next;
        armLocked(next);
      }
      // The next deadline is already armed, so folding this fire doesn't end the repetition.
      if (firePending) return;
      firePending = true;
    }
    queue->async([self = shared_from_this()] { self->deliver(); });
  }

  void deliver() {
    std::function<void()> current;
    {
      std::lock_guard lock(mutex);
      // Cleared before the handler runs, so a fire that comes due during a slow handler still
      // queues one more call.
      firePending = false;
      if (cancelled) return;
      current = handler;
    }
    if (current) current();
  }
};

DispatchSourceTimer::DispatchSourceTimer(std::shared_ptr<DispatchQueue> queue)
    : state_(std::make_shared<State>(std::move(queue))) {}

DispatchSourceTimer::~DispatchSourceTimer() { cancel(); }

void DispatchSourceTimer::schedule(Clock::Instant deadline,
                                   std::optional<Clock::Duration> repeating,
                                   Clock::Duration leeway) {
  precondition(!repeating || *repeating > Clock::Duration::zero(),
                       "DispatchSourceTimer repeating interval must be positive");
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->disarmLocked();
  ++state_->generation;
  state_->deadline = deadline;
  state_->interval = repeating;
  state_->leeway = leeway;
  // Before resume() the deadline is only stored, and resume() arms it.
  if (state_->resumed) state_->armLocked(deadline);
}

void DispatchSourceTimer::setEventHandler(std::function<void()> handler) {
  std::function<void()> replaced;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  replaced = std::exchange(state_->handler, std::move(handler));
}

void DispatchSourceTimer::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->resumed || state_->cancelled) return;
  state_->resumed = true;
  if (state_->deadline) state_->armLocked(*state_->deadline);
}

void DispatchSourceTimer::cancel() {
  // Outlives the lock, because objects the handler captured may call back into the timer as they
  // are destroyed.
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->disarmLocked();
  dropped = std::move(state_->handler);
}

bool DispatchSourceTimer::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace platform
