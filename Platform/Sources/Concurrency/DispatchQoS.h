// DispatchQoS is the quality of service a queue is made with. All threads of this layer run at
// the same operating-system priority; queues keep the value so that it can be read back.
#pragma once

namespace platform {

enum class DispatchQoS { unspecified, background, utility, standard, userInitiated, userInteractive };

}  // namespace platform
