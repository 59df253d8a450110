// CoreAudioHardwareProvider answers the engine's device questions from the hardware: the input
// devices, read afresh on every call, and changes of the device list, the default input and the
// default output, heard through listeners on the system object. Change handlers run one at a time
// on the serial queue "co.orvane.sablewick.audio.hardware.provider"; a handler must not start or
// stop monitoring.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "AudioCapture/AudioHardwareProvider.h"
#include "AudioHardware/AudioHardwareTypes.h"

namespace platform {
class DispatchQueue;
}

namespace sablewick {

class DeviceListenerContext;

class CoreAudioHardwareProvider : public AudioHardwareProvider {
 public:
  CoreAudioHardwareProvider();
  // Stops monitoring.
  ~CoreAudioHardwareProvider() override;
  CoreAudioHardwareProvider(const CoreAudioHardwareProvider&) = delete;
  CoreAudioHardwareProvider& operator=(const CoreAudioHardwareProvider&) = delete;

  // Never fails: an unreadable list gives no devices, a device whose UID or name cannot be read
  // is left out, and an unreadable default input marks no device default.
  std::vector<AudioDevice> inputDevices() override;
  // Nothing in the engine asks for it; answers nothing.
  std::optional<AudioDevice> defaultOutputDevice() override;
  // Adds a listener for each of 'dev#', 'dIn ' and 'dOut'; a failed addition is logged and the
  // others go on. When none could be added, the next call tries again.
  void startMonitoring(std::function<void()> onChange) override;
  // Removes the listeners that were added and clears the handler. A notification already queued
  // then runs no handler.
  void stopMonitoring() override;

  // The queue the change handler runs on.
  platform::DispatchQueue& notificationQueue() const;

 private:
  void removeListenersLocked();

  std::shared_ptr<DeviceListenerContext> context_;
  std::mutex listenersLock_;
  std::vector<platform::AudioObjectPropertySelector> listenedSelectors_;
  bool contextRetainedForCoreAudio_ = false;
};

}  // namespace sablewick
