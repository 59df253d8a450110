/*
 * Stands between a capture session and the registered callbacks, letting audio, errors and device
 * changes through only while its flags allow. Calls change the flags under the lock on the
 * caller's thread, then queue the slower capture work, so delivery can end before the session
 * itself has stopped. Handlers given to the session check the flags again at each delivery.
 */
#include "NodeBridge/SablewickNode.h"

#include "AudioCapture/MergedAudioStreams.h"
#include "AudioCapture/MicrophoneCapture.h"
#include "AudioCapture/WebRTCAEC3Bridge.h"
#include "Concurrency/DispatchQueue.h"

namespace sablewick {

std::shared_ptr<SablewickNode> SablewickNode::make() {
  auto microphone = std::make_shared<MicrophoneCapture>();
  auto echoCanceller = std::make_shared<WebRTCAEC3Bridge>(44100, 1, 0);
  return make(std::make_shared<MergedAudioStreams>(microphone, echoCanceller));
}

std::shared_ptr<SablewickNode> SablewickNode::make(
    std::shared_ptr<AudioCaptureProvider> audioCapture) {
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<SablewickNode>(new SablewickNode(std::move(audioCapture)));
}

SablewickNode::SablewickNode(std::shared_ptr<AudioCaptureProvider> audioCapture)
    : audioCapture_(std::move(audioCapture)),
      executor_(std::make_unique<platform::DispatchQueue>("co.orvane.sablewick.engine")) {}

// Defined here because the header only forward-declares DispatchQueue, and destroying the
// unique_ptr needs the complete type.
SablewickNode::~SablewickNode() = default;

void SablewickNode::start() {
  bool wasMonitoring = false;
  {
    std::lock_guard lock(callbackLock_);
    if (isShutDown_) return;
    isDelivering_ = true;
    // The old value is read in the same locked step that sets the flag, so a second start does not
    // begin monitoring twice. Capture is queued on each start regardless.
    wasMonitoring = isMonitoringDevices_;
    isMonitoringDevices_ = true;
  }
  std::weak_ptr<SablewickNode> weak = weak_from_this();
  // The block holds the node strongly so that it survives until the block runs. The handlers hold
  // it weakly: the node owns the session, and strong references stored there would form a cycle.
  executor_->async([self = shared_from_this(), weak] {
    // Takes a pointer to the field, not the callback itself, so a callback registered after start
    // is picked up from the next chunk.
    auto deliver = [weak](AudioDataHandler SablewickNode::*field) {
      return [weak, field](const Bytes& bytes) {
        auto node = weak.lock();
        if (!node) return;
        std::lock_guard lock(node->callbackLock_);
        const AudioDataHandler& callback = (*node).*field;
        if (node->isDelivering_ && callback) callback(bytes);
      };
    };
    self->audioCapture_->start(
        AudioCaptureConfig{}, deliver(&SablewickNode::micDataCallback_),
        deliver(&SablewickNode::sysDataCallback_),
        [weak](const std::string& code, const std::string& message) {
          auto node = weak.lock();
          if (!node) return;
          std::lock_guard lock(node->callbackLock_);
          if (node->isDelivering_ && node->errorCallback_) node->errorCallback_(code, message);
        });
  });
  if (!wasMonitoring) {
    audioCapture_->startMonitoringDevices([weak] {
      if (auto node = weak.lock()) node->deliverDeviceChange();
    });
  }
}

// Reads the device list with the lock released, so audio delivery does not wait for it. The flag
// is checked again afterwards because a stop may have come in between.
void SablewickNode::deliverDeviceChange() {
  {
    std::lock_guard lock(callbackLock_);
    if (!isMonitoringDevices_) return;
  }
  std::vector<AudioDevice> devices = audioCapture_->getInputDevices();
  std::lock_guard lock(callbackLock_);
  if (isMonitoringDevices_ && deviceChangeCallback_) deviceChangeCallback_(devices);
}

void SablewickNode::stop() {
  bool wasMonitoring = false;
  {
    std::lock_guard lock(callbackLock_);
    wasMonitoring = isMonitoringDevices_;
    isMonitoringDevices_ = false;
  }
  // Called without the lock because deliverDeviceChange takes it; if the provider waited here for
  // a running notification, holding the lock would deadlock.
  if (wasMonitoring) audioCapture_->stopMonitoringDevices();
  {
    // Taking the lock also waits for a callback in progress, so a chunk arriving after this block
    // finds the flag false and is dropped.
    std::lock_guard lock(callbackLock_);
    isDelivering_ = false;
  }
  executor_->async([self = shared_from_this()] { self->audioCapture_->stop(); });
}

void SablewickNode::shutdown() {
  {
    std::lock_guard lock(callbackLock_);
    // Set before stop(), so that a start arriving between the two steps is already refused.
    isShutDown_ = true;
  }
  stop();
  clearCallbacks();
}

void SablewickNode::clearCallbacks() {
  std::lock_guard lock(callbackLock_);
  micDataCallback_ = nullptr;
  sysDataCallback_ = nullptr;
  deviceChangeCallback_ = nullptr;
  errorCallback_ = nullptr;
}

std::vector<AudioDevice> SablewickNode::getInputDevices() { return audioCapture_->getInputDevices(); }

void SablewickNode::setInputDevice(const std::string& uid) { audioCapture_->setInputDevice(uid); }

void SablewickNode::onMicrophoneData(AudioDataHandler callback) {
  std::lock_guard lock(callbackLock_);
  micDataCallback_ = std::move(callback);
}

void SablewickNode::onSystemAudioData(AudioDataHandler callback) {
  std::lock_guard lock(callbackLock_);
  sysDataCallback_ = std::move(callback);
}

void SablewickNode::onDeviceChange(DeviceChangeCallback callback) {
  std::lock_guard lock(callbackLock_);
  deviceChangeCallback_ = std::move(callback);
}

void SablewickNode::onError(ErrorCallback callback) {
  std::lock_guard lock(callbackLock_);
  errorCallback_ = std::move(callback);
}

// The queue is serial, so the empty block runs only after all earlier ones. Calling this from a
// block on the executor would wait forever.
void SablewickNode::waitForCapture() { executor_->sync([] {}); }

}  // namespace sablewick
