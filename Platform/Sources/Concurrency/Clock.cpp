#include "Concurrency/Clock.h"

#include <mutex>
#include <utility>

#include "Concurrency/RealClock.h"

namespace platform {

namespace {

// The installed process default; null means the real clock. Never destroyed, like real().
struct ProcessDefault {
  std::mutex mutex;
  std::shared_ptr<Clock> clock;
};

ProcessDefault& processDefaultBox() {
  static auto* const box = new ProcessDefault();
  return *box;
}

std::shared_ptr<Clock> exchangeProcessDefault(std::shared_ptr<Clock> clock) {
  ProcessDefault& box = processDefaultBox();
  std::lock_guard lock(box.mutex);
  return std::exchange(box.clock, std::move(clock));
}

}  // namespace

void Clock::sleepFor(Duration duration) { sleepUntil(deadlineAfter(now(), duration)); }

Clock::Instant Clock::deadlineAfter(Instant now, Duration duration) {
  if (duration > Instant::max() - now) return Instant::max();
  return now + duration;
}

std::shared_ptr<Clock> Clock::real() {
  // Never destroyed: threads that outlive main() may still sleep on it or schedule on it.
  static auto* const clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

std::shared_ptr<Clock> Clock::processDefault() {
  {
    ProcessDefault& box = processDefaultBox();
    std::lock_guard lock(box.mutex);
    if (box.clock) return box.clock;
  }
  return real();
}

Clock::ProcessDefaultOverride::ProcessDefaultOverride(std::shared_ptr<Clock> clock)
    : previous_(exchangeProcessDefault(std::move(clock))) {}

Clock::ProcessDefaultOverride::~ProcessDefaultOverride() {
  exchangeProcessDefault(std::move(previous_));
}

}  // namespace platform
