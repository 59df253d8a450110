#include "Concurrency/Clock.h"

#include "Concurrency/RealClock.h"

namespace platform {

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

}  // namespace platform
