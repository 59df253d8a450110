/*
 * Asks the simulation for its clock on every call and returns that clock's reading in nanoseconds.
 */
#include "AudioHardware/HostTime.h"

#include "AudioHardware/AudioHardwareSimulation.h"

namespace platform {

std::uint64_t AudioGetCurrentHostTime() {
  auto now = AudioHardwareSimulation::shared().clock()->now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::nanoseconds(now).count());
}

}  // namespace platform
