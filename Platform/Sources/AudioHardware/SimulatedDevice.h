// SimulatedDevice describes one audio device of the simulated machine: its UID and name, and the
// channels of its input and output streams. A device with input channels has one input stream
// and appears as an input; one with output channels has one output stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "AudioHardware/AudioHardwareTypes.h"

namespace platform {

struct SimulatedDevice {
  std::string uid;
  std::string name;
  std::uint32_t inputChannels = 0;
  std::uint32_t outputChannels = 0;
  // The object ID to use; the simulation picks a free one when none is given.
  std::optional<AudioObjectID> objectID = std::nullopt;
};

}  // namespace platform
