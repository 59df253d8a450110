// The host clock of the audio hardware: the machine's uptime, which does not advance while the
// machine sleeps. The simulation's clock (AudioHardwareSimulation::setClock) drives it, so audio
// time stamps and the hardware's buffer cadence share one time base in tests.
#pragma once

#include <cstdint>

namespace platform {

// Nanoseconds of the hardware's clock.
std::uint64_t AudioGetCurrentHostTime();

}  // namespace platform
