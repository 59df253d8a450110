// The machine clock is the time of the machine the desktop and accessibility layers simulate: the
// main run loop, the simulated applications and the programs that drive them wait on it. It is the
// real clock unless a test sets another, or the scenario file (Foundation/Scenario.h) has the
// top-level member "simulatedTime": true, which gives the process an AutoAdvancingClock so that a
// one-threaded helper program under test runs through its waits without waiting.
#pragma once

#include <memory>

#include "Concurrency/Clock.h"

namespace platform {

std::shared_ptr<Clock> machineClock();
// Replaces the machine clock; null puts the real clock back.
void setMachineClock(std::shared_ptr<Clock> clock);

}  // namespace platform
