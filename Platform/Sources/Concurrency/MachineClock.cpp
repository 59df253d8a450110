/*
 * Holds the process's machine clock behind a mutex. The first machineClock() call picks it from
 * the scenario unless setMachineClock() has already stored one; later calls return the same clock
 * until it is replaced.
 */
#include "Concurrency/MachineClock.h"

#include <mutex>

#include "Concurrency/AutoAdvancingClock.h"
#include "Foundation/Scenario.h"

namespace platform {

namespace {

struct MachineClockSetting {
  std::mutex mutex;
  std::shared_ptr<Clock> clock;
};

MachineClockSetting& setting() {
  static MachineClockSetting instance;
  return instance;
}

std::shared_ptr<Clock> clockOfScenario() {
  if (Scenario::section("simulatedTime") == "true") return std::make_shared<AutoAdvancingClock>();
  return Clock::real();
}

}  // namespace

std::shared_ptr<Clock> machineClock() {
  MachineClockSetting& current = setting();
  std::lock_guard lock(current.mutex);
  if (!current.clock) current.clock = clockOfScenario();
  return current.clock;
}

void setMachineClock(std::shared_ptr<Clock> clock) {
  MachineClockSetting& current = setting();
  std::lock_guard lock(current.mutex);
  // Stores the real clock rather than null, because null would make machineClock() consult the
  // scenario.
  current.clock = clock ? std::move(clock) : Clock::real();
}

}  // namespace platform
