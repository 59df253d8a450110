/*
 * Holds each thread's current activity in a thread-local slot.
 */
#include "Concurrency/Activity.h"

namespace platform::detail {

namespace {
thread_local std::shared_ptr<Activity> tCurrentActivity;
}  // namespace

std::shared_ptr<Activity> currentActivity() { return tCurrentActivity; }

std::shared_ptr<Activity> exchangeCurrentActivity(std::shared_ptr<Activity> activity) {
  // Emptied first, so the assignment below cannot end the old activity; the caller drops it.
  std::shared_ptr<Activity> previous = std::move(tCurrentActivity);
  tCurrentActivity = std::move(activity);
  return previous;
}

}  // namespace platform::detail
