// SablewickNode is the session object behind an engine handle. It owns the capture session and
// the four callbacks the caller registered, and decides when data may flow to them: only between
// start and stop, and never after shutdown. Starts and stops of the capture session run in call
// order on the node's serial executor, so capture never outlives the caller's last stop.
//
// callbackLock guards the flags and the callbacks and is held while every callback runs; the
// registrations and clearCallbacks take it too, so once they return the replaced callbacks are
// not running and never run again. Callbacks must not call back into the node.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioCapture/AudioCaptureProvider.h"
#include "AudioCapture/AudioDevice.h"

namespace platform {
class DispatchQueue;
}

namespace sablewick {

using DeviceChangeCallback = std::function<void(const std::vector<AudioDevice>& devices)>;
using ErrorCallback = std::function<void(const std::string& code, const std::string& message)>;

class SablewickNode : public std::enable_shared_from_this<SablewickNode> {
 public:
  // The engine's composition: microphone, echo canceller (44,100 Hz, 1 channel, no noise
  // suppression) and the capture session with the default system-audio factory.
  static std::shared_ptr<SablewickNode> make();
  static std::shared_ptr<SablewickNode> make(std::shared_ptr<AudioCaptureProvider> audioCapture);
  ~SablewickNode();
  SablewickNode(const SablewickNode&) = delete;
  SablewickNode& operator=(const SablewickNode&) = delete;

  // Both return at once; the capture work runs on the executor. Device monitoring starts and
  // stops on the calling thread.
  void start();
  void stop();
  // Stops for good and clears the callbacks.
  void shutdown();
  std::vector<AudioDevice> getInputDevices();
  void setInputDevice(const std::string& uid);
  void onMicrophoneData(AudioDataHandler callback);
  void onSystemAudioData(AudioDataHandler callback);
  void onDeviceChange(DeviceChangeCallback callback);
  void onError(ErrorCallback callback);

  // Returns after every start and stop issued so far has run.
  void waitForCapture();

 private:
  explicit SablewickNode(std::shared_ptr<AudioCaptureProvider> audioCapture);
  void deliverDeviceChange();
  void clearCallbacks();

  const std::shared_ptr<AudioCaptureProvider> audioCapture_;
  std::mutex callbackLock_;
  AudioDataHandler micDataCallback_;
  AudioDataHandler sysDataCallback_;
  DeviceChangeCallback deviceChangeCallback_;
  ErrorCallback errorCallback_;
  bool isDelivering_ = false;
  bool isMonitoringDevices_ = false;
  bool isShutDown_ = false;
  // Runs the capture session's starts and stops; each block holds the node.
  std::unique_ptr<platform::DispatchQueue> executor_;
};

}  // namespace sablewick
