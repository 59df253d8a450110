// AudioHardwareProvider lists the machine's input devices and reports when the device list or
// the default input or output device changes.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "AudioCapture/AudioDevice.h"

namespace sablewick {

class AudioHardwareProvider {
 public:
  virtual ~AudioHardwareProvider() = default;

  // Every device with an input stream, in the system's order.
  virtual std::vector<AudioDevice> inputDevices() = 0;
  virtual std::optional<AudioDevice> defaultOutputDevice() = 0;
  // Runs `onChange` after each change until stopMonitoring(); while monitoring, a further call
  // keeps the first handler.
  virtual void startMonitoring(std::function<void()> onChange) = 0;
  virtual void stopMonitoring() = 0;
};

}  // namespace sablewick
