// AudioCaptureProvider is a capture session seen from the engine's node session: it starts and
// stops capture with the caller's handlers, lists the input devices and reports their changes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "AudioCapture/AudioBytes.h"
#include "AudioCapture/AudioDevice.h"

namespace sablewick {

// What a start is asked for. The session reads none of it.
struct AudioCaptureConfig {};

// Receives an error event: a code and a message.
using AudioErrorHandler = std::function<void(const std::string& code, const std::string& message)>;

class AudioCaptureProvider {
 public:
  virtual ~AudioCaptureProvider() = default;

  // Blocks until capture has started (or failed to start the system audio, which `onError`
  // hears). Ignored while a session is active.
  virtual void start(const AudioCaptureConfig& config, AudioDataHandler onMicrophoneData,
                     AudioDataHandler onSystemAudioData, AudioErrorHandler onError) = 0;
  // Blocks until capture has stopped. Ignored while no session is active.
  virtual void stop() = 0;
  virtual std::vector<AudioDevice> getInputDevices() = 0;
  virtual void setInputDevice(const std::string& uid) = 0;
  virtual void startMonitoringDevices(std::function<void()> onChange) = 0;
  virtual void stopMonitoringDevices() = 0;
};

}  // namespace sablewick
