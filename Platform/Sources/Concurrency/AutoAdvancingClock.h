// AutoAdvancingClock is the clock of a simulation that runs on one thread, such as a helper
// program under test on a simulated machine: a sleep moves the clock to its deadline at once,
// running the actions scheduled on the way, so waits of a second or more take no real time and
// still happen in the order their deadlines give.
//
// Only one thread may sleep on it; the actions it runs must not sleep on it themselves.
#pragma once

#include "Concurrency/VirtualClock.h"

namespace platform {

class AutoAdvancingClock : public VirtualClock {
 public:
  using VirtualClock::VirtualClock;

  // Moves the clock to `deadline` (no change when it has passed). Throws CancellationError when
  // the calling task is cancelled.
  void sleepUntil(Instant deadline) override;
};

}  // namespace platform
