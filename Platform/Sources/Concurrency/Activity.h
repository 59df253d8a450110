// Activity is how a virtual clock knows when the work it set off has run. When the clock wakes a
// sleeper or runs a timer, it hands the woken thread an activity; queue blocks and tasks started
// from that thread carry a copy along. The clock waits until every copy is gone: each thread drops
// its copy when its block or task ends, when it sleeps on a clock again, or when it blocks in one of
// this layer's waits. On a real clock no activity exists and all of this costs one null pointer.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::detail {

class Activity {
 public:
  // `onEnd` runs when the last copy is dropped, on the thread that drops it.
  explicit Activity(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
  ~Activity() { onEnd_(); }
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

 private:
  std::function<void()> onEnd_;
};

// The activity of the calling thread, or null.
std::shared_ptr<Activity> currentActivity();
// Makes `activity` the calling thread's and returns the one it replaces.
std::shared_ptr<Activity> exchangeCurrentActivity(std::shared_ptr<Activity> activity);

// Installs an activity for one scope and puts the previous one back after it.
class ActivityScope {
 public:
  explicit ActivityScope(std::shared_ptr<Activity> activity)
      : previous_(exchangeCurrentActivity(std::move(activity))) {}
  ~ActivityScope() { exchangeCurrentActivity(std::move(previous_)); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  std::shared_ptr<Activity> previous_;
};

// Waits on `condition` until `ready()` holds. When it has to wait, the calling thread first drops
// its activity (outside `lock`), so a virtual clock does not wait for a thread that waits for it.
template <class Ready>
void blockingWait(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  Ready ready) {
  if (ready()) return;
  if (currentActivity()) {
    lock.unlock();
    exchangeCurrentActivity(nullptr);
    lock.lock();
  }
  condition.wait(lock, ready);
}

}  // namespace platform::detail
