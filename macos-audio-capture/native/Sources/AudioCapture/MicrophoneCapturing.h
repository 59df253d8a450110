// MicrophoneCapturing records one input device and hands each captured chunk to a handler.
#pragma once

#include <optional>
#include <string>

#include "AudioCapture/AudioBytes.h"

namespace sablewick {

class MicrophoneCapturing {
 public:
  virtual ~MicrophoneCapturing() = default;

  // Starts recording, or, while recording, hands the stream to the new handler.
  virtual void start(AudioDataHandler onAudioData) = 0;
  // Stops recording; once it returns the handler is not running and is not called again.
  virtual void stop() = 0;
  // Selects the device by its UID; none records the system's default input.
  virtual void setDeviceUID(std::optional<std::string> uid) = 0;
};

}  // namespace sablewick
