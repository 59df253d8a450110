// RealClock reads the operating system's monotonic and wall clocks and sleeps for real. Its
// scheduled actions run on one thread of its own, started on first use. Most code uses the shared
// instance from Clock::real().
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Concurrency/Clock.h"

namespace platform {

class RealClock : public Clock {
 public:
  RealClock() = default;
  // Stops the scheduling thread; actions that have not run by then never run.
  ~RealClock() override;

  Instant now() const override;
  WallInstant wallNow() const override;
  void sleepUntil(Instant deadline) override;
  ActionID schedule(Instant deadline, std::function<void()> action) override;
  void cancelScheduled(ActionID id) override;

 private:
  void runScheduler();

  std::mutex mutex_;
  std::condition_variable condition_;
  std::set<std::pair<Instant, ActionID>> order_;
  std::unordered_map<ActionID, std::pair<Instant, std::function<void()>>> actions_;
  ActionID nextID_ = 1;
  bool stopping_ = false;
  std::thread scheduler_;
};

}  // namespace platform
