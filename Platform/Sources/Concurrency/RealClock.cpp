/*
 * Sleeps on a condition variable local to each call, and runs scheduled actions on a thread that
 * the first schedule() starts. Pending actions sit in two containers under one mutex: order_ sorts
 * pairs of deadline and id, so equal deadlines run in the order they were scheduled, and actions_
 * finds an action by its id. Entries are added to and removed from both together.
 */
#include "Concurrency/RealClock.h"

#include "Concurrency/Activity.h"
#include "Concurrency/Task.h"
#include "Foundation/Error.h"

namespace platform {

RealClock::~RealClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    condition_.notify_all();
  }
  if (scheduler_.joinable()) scheduler_.join();
}

Clock::Instant RealClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

Clock::WallInstant RealClock::wallNow() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

void RealClock::sleepUntil(Instant deadline) {
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  // A sleeper leaves the virtual clock's bookkeeping like any other blocked thread.
  detail::exchangeCurrentActivity(nullptr);
  withTaskCancellationHandler(
      [&] {
        std::unique_lock lock(mutex);
        // deadlineAfter() saturates to this value, so it is taken as no deadline: only
        // cancellation ends the sleep.
        if (deadline == Instant::max()) {
          woken.wait(lock, [&] { return cancelled; });
        } else {
          woken.wait_until(lock, deadline, [&] { return cancelled; });
        }
      },
      [&] {
        std::lock_guard lock(mutex);
        cancelled = true;
        woken.notify_all();
      });
  if (cancelled) throw CancellationError();
}

Clock::ActionID RealClock::schedule(Instant deadline, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  ActionID id = nextID_++;
  order_.emplace(deadline, id);
  actions_.emplace(id, std::make_pair(deadline, std::move(action)));
  if (!scheduler_.joinable()) scheduler_ = std::thread([this] { runScheduler(); });
  condition_.notify_all();
  return id;
}

void RealClock::cancelScheduled(ActionID id) {
  // Outlives the lock, so the action's captures are destroyed with the mutex free.
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  auto found = actions_.find(id);
  if (found == actions_.end()) return;
  order_.erase({found->second.first, id});
  dropped = std::move(found->second.second);
  actions_.erase(found);
}

void RealClock::runScheduler() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (order_.empty()) {
      condition_.wait(lock);
      continue;
    }
    // Copied, since cancelScheduled() may erase the entry while the wait below has the mutex
    // released.
    auto [deadline, id] = *order_.begin();
    if (deadline > now()) {
      condition_.wait_until(lock, deadline);
      // An earlier action may have been added during the wait, so the front is read again.
      continue;
    }
    order_.erase(order_.begin());
    auto found = actions_.find(id);
    std::function<void()> action = std::move(found->second.second);
    actions_.erase(found);
    lock.unlock();
    action();
    action = nullptr;
    lock.lock();
  }
}

}  // namespace platform
