/*
 * Sleeping here advances the clock itself.
 */
#include "Concurrency/AutoAdvancingClock.h"

#include "Concurrency/Task.h"

namespace platform {

void AutoAdvancingClock::sleepUntil(Instant deadline) {
  // A cancelled task throws before time moves.
  Task::checkCancellation();
  advanceTo(deadline);
}

}  // namespace platform
