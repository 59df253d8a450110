/*
 * Simulated time is a start reading plus an elapsed duration, and both clock readings derive from
 * it. Sleeping threads and scheduled actions share one ordered map; advanceTo() takes entries off
 * its front, moves the time to each deadline, and hands over an activity whose end tells it that
 * the resulting work has settled. One mutex guards the state and one condition variable carries
 * every change, so waiters test their own condition again after each wake-up.
 */
#include "Concurrency/VirtualClock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Concurrency/Activity.h"
#include "Foundation/Precondition.h"
#include "Concurrency/Task.h"
#include "Foundation/Error.h"

namespace platform {

namespace {

// Lives on the stack of the sleeping thread, while the map holds a bare pointer to it. The entry
// must therefore be gone before sleepUntil() leaves: a wake-up removes it, and a cancelled sleeper
// removes its own.
struct Sleeper {
  bool woken = false;
  bool cancelled = false;
  // The work the wake-up sets off; the sleeper takes it over.
  std::shared_ptr<detail::Activity> activity;
};

struct Entry {
  Sleeper* sleeper = nullptr;     // a sleeping thread, or
  std::function<void()> action;  // a scheduled action
};

// Entries wait in deadline order, ties in the order they were made.
using EntryKey = std::pair<Clock::Instant, std::uint64_t>;

}  // namespace

struct VirtualClock::State {
  Instant start;
  WallInstant wallStart;

  mutable std::mutex mutex;
  // Signalled on every change: a new sleeper, a wake-up, a cancellation, an activity's end.
  mutable std::condition_variable changed;
  Duration elapsed{0};
  std::map<EntryKey, Entry> entries;
  // Gives back the deadline half of an action's key, so that it can be found by ID alone. An ID is
  // listed here as long as its action waits in `entries`.
  std::unordered_map<ActionID, Instant> actionDeadlines;
  // Orders ties and also serves as the action ID.
  std::uint64_t nextSequence = 1;
  std::size_t sleepers = 0;
  bool advancing = false;

  Instant nowLocked() const { return start + elapsed; }
};

VirtualClock::VirtualClock(Instant start, WallInstant wallStart)
    : state_(std::make_shared<State>()) {
  state_->start = start;
  state_->wallStart = wallStart;
}

VirtualClock::~VirtualClock() {
  std::lock_guard lock(state_->mutex);
  for (auto& [key, entry] : state_->entries) {
    if (entry.sleeper) entry.sleeper->woken = true;
  }
  state_->entries.clear();
  state_->sleepers = 0;
  state_->changed.notify_all();
}

Clock::Instant VirtualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->nowLocked();
}

Clock::WallInstant VirtualClock::wallNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->wallStart + state_->elapsed;
}

void VirtualClock::sleepUntil(Instant deadline) {
  // Keeps the mutex and condition alive if the clock is destroyed during the sleep.
  std::shared_ptr<State> state = state_;
  Sleeper sleeper;
  EntryKey key;
  {
    // Checked under the lock that advance() holds: a deadline it has just passed must not be listed.
    std::unique_lock lock(state->mutex);
    if (deadline <= state->nowLocked()) {
      lock.unlock();
      Task::checkCancellation();
      return;
    }
    key = {deadline, state->nextSequence++};
    state->entries.emplace(key, Entry{&sleeper, nullptr});
    ++state->sleepers;
    state->changed.notify_all();
  }
  // Only now that the sleeper is listed may a running advance() go on: it must see this deadline.
  detail::exchangeCurrentActivity(nullptr);
  // If the task is cancelled already, the second function runs first and the wait ends at once.
  // The registration is removed before this call returns, so the handler cannot touch `sleeper`
  // after it is gone.
  withTaskCancellationHandler(
      [&] {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return sleeper.woken || sleeper.cancelled; });
      },
      [&] {
        std::lock_guard lock(state->mutex);
        sleeper.cancelled = true;
        state->changed.notify_all();
      });
  std::shared_ptr<detail::Activity> activity;
  bool woken = false;
  {
    std::lock_guard lock(state->mutex);
    woken = sleeper.woken;
    // A wake-up wins over a cancellation: when both flags are set, the entry is already off the
    // map and the sleep ends normally.
    if (!woken) {
      state->entries.erase(key);
      --state->sleepers;
      state->changed.notify_all();
    }
    activity = std::move(sleeper.activity);
  }
  if (!woken) throw CancellationError();
  detail::exchangeCurrentActivity(std::move(activity));
}

Clock::ActionID VirtualClock::schedule(Instant deadline, std::function<void()> action) {
  std::lock_guard lock(state_->mutex);
  ActionID id = state_->nextSequence++;
  state_->entries.emplace(EntryKey{deadline, id}, Entry{nullptr, std::move(action)});
  state_->actionDeadlines.emplace(id, deadline);
  state_->changed.notify_all();
  return id;
}

void VirtualClock::cancelScheduled(ActionID id) {
  // Destroyed after the lock is released, since the action's captures may run code of their own.
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  auto found = state_->actionDeadlines.find(id);
  if (found == state_->actionDeadlines.end()) return;
  auto entry = state_->entries.find({found->second, id});
  dropped = std::move(entry->second.action);
  state_->entries.erase(entry);
  state_->actionDeadlines.erase(found);
}

void VirtualClock::advance(Duration duration) {
  advanceTo(deadlineAfter(now(), duration));
}

void VirtualClock::advanceTo(Instant target) {
  std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  precondition(!state->advancing,
                       "VirtualClock advanced from inside work it is advancing through");
  state->advancing = true;
  std::weak_ptr<State> weakState = state;
  for (;;) {
    // The front is read afresh each round, so work that adds an entry due by `target` gets it run
    // in this same call. From 3600 s with entries at 3602 and 3605 and a target of 3604, time
    // stops at 3602, the later entry stays, and the clock ends at 3604.
    auto first = state->entries.begin();
    if (first == state->entries.end() || first->first.first > target) break;
    // An overdue entry runs at the present time; the clock does not go back.
    if (first->first.first > state->nowLocked()) state->elapsed = first->first.first - state->start;
    Entry entry = std::move(first->second);
    ActionID id = first->first.second;
    state->entries.erase(first);

    auto activity = std::make_shared<detail::Activity>([weakState] {
      std::shared_ptr<State> state = weakState.lock();
      if (!state) return;
      std::lock_guard lock(state->mutex);
      state->changed.notify_all();
    });
    // Only a weak reference is kept here, because a strong one would stop the activity from ever
    // expiring and the wait below from ending.
    std::weak_ptr<detail::Activity> pending = activity;
    if (entry.sleeper) {
      entry.sleeper->activity = std::move(activity);
      entry.sleeper->woken = true;
      --state->sleepers;
      state->changed.notify_all();
    } else {
      state->actionDeadlines.erase(id);
      // The action may read the clock or schedule more work, which takes this mutex.
      lock.unlock();
      {
        detail::ActivityScope scope(std::move(activity));
        entry.action();
        // Captures are released inside the scope, so what their destructors do still counts as
        // part of this step.
        entry.action = nullptr;
      }
      lock.lock();
    }
    state->changed.wait(lock, [&] { return pending.expired(); });
  }
  if (target > state->nowLocked()) state->elapsed = target - state->start;
  state->advancing = false;
}

std::size_t VirtualClock::sleeperCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers;
}

void VirtualClock::waitForSleepers(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  // A sleeper is counted and listed under one lock, so an advance() made after this returns finds
  // its deadline, unless it was cancelled meanwhile.
  state_->changed.wait(lock, [&] { return state_->sleepers >= count; });
}

}  // namespace platform
