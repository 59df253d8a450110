/*
 * Reads the input devices from the hardware on demand and turns hardware change notifications into
 * runs of one handler. Starting registers the same callback for each watched property, with the
 * listener context as client data; a notification goes from that callback to the context, which
 * runs the handler on its own queue. The listeners lock guards the list of registered selectors,
 * which doubles as the sign that monitoring is on. The device list is read without that lock.
 */
#include "AudioCapture/CoreAudioHardwareProvider.h"

#include <string>

#include "AudioCapture/CoreAudioProperties.h"
#include "AudioCapture/DeviceListenerContext.h"
#include "AudioCapture/EngineLog.h"
#include "AudioHardware/AudioObject.h"
#include "AudioHardware/CFString.h"

namespace sablewick {

namespace {

using platform::AudioObjectPropertyAddress;

constexpr platform::AudioObjectPropertySelector kWatchedSelectors[] = {
    platform::kAudioHardwarePropertyDevices,
    platform::kAudioHardwarePropertyDefaultInputDevice,
    platform::kAudioHardwarePropertyDefaultOutputDevice,
};

AudioObjectPropertyAddress globalAddress(platform::AudioObjectPropertySelector selector) {
  return {selector, platform::kAudioObjectPropertyScopeGlobal,
          platform::kAudioObjectPropertyElementMain};
}

// Which property changed is not passed on, so one event that alters both the device list and the
// default input can lead to two handler runs.
platform::OSStatus deviceListener(platform::AudioObjectID, std::uint32_t,
                                  const AudioObjectPropertyAddress*, void* clientData) {
  if (clientData) static_cast<DeviceListenerContext*>(clientData)->notify();
  return 0;
}

// The reference the hardware holds on each context it was given; never given back, so that a
// late notification finds its context.
void retainForCoreAudio(std::shared_ptr<DeviceListenerContext> context) {
  static std::mutex mutex;
  // Allocated and never deleted, so the contexts are not released by static destruction at exit
  // either, when a notification may still be on its way.
  static auto* retained = new std::vector<std::shared_ptr<DeviceListenerContext>>();
  std::lock_guard lock(mutex);
  retained->push_back(std::move(context));
}

bool hasInputStreams(platform::AudioObjectID device) {
  AudioObjectPropertyAddress streams{platform::kAudioDevicePropertyStreams,
                                     platform::kAudioObjectPropertyScopeInput,
                                     platform::kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  // A size of 0 means the device has no input streams. A failed query counts the same, so the
  // device is skipped instead of failing the whole list.
  return platform::AudioObjectGetPropertyDataSize(device, &streams, 0, nullptr, &size) ==
             platform::noErr &&
         size > 0;
}

std::string readString(platform::AudioObjectID device,
                       platform::AudioObjectPropertySelector selector) {
  // The read returns a string reference that belongs to the caller; the holder takes it over.
  auto string = platform::CFStringHolder::adopt(
      CoreAudio::read<platform::CFStringRef>(device, globalAddress(selector), nullptr));
  return string.string();
}

}  // namespace

CoreAudioHardwareProvider::CoreAudioHardwareProvider()
    : context_(std::make_shared<DeviceListenerContext>()) {}

CoreAudioHardwareProvider::~CoreAudioHardwareProvider() {
  std::lock_guard lock(listenersLock_);
  removeListenersLocked();
}

std::vector<AudioDevice> CoreAudioHardwareProvider::inputDevices() {
  platform::AudioObjectID defaultInput = platform::kAudioObjectUnknown;
  try {
    defaultInput = CoreAudio::read<platform::AudioObjectID>(
        platform::kAudioObjectSystemObject,
        globalAddress(platform::kAudioHardwarePropertyDefaultInputDevice),
        platform::kAudioObjectUnknown);
  } catch (const CoreAudioError&) {
    // The unknown ID matches no real device, so the comparison below marks none as default.
    defaultInput = platform::kAudioObjectUnknown;
  }
  std::vector<AudioDevice> devices;
  for (platform::AudioObjectID device : CoreAudio::availableDevices()) {
    if (!hasInputStreams(device)) continue;
    try {
      std::string uid = readString(device, platform::kAudioDevicePropertyDeviceUID);
      std::string name = readString(device, platform::kAudioObjectPropertyName);
      devices.push_back({uid, name, device == defaultInput, true});
    } catch (const CoreAudioError&) {
      continue;
    }
  }
  return devices;
}

std::optional<AudioDevice> CoreAudioHardwareProvider::defaultOutputDevice() { return std::nullopt; }

void CoreAudioHardwareProvider::startMonitoring(std::function<void()> onChange) {
  std::lock_guard lock(listenersLock_);
  // A non-empty list means at least one listener is registered. Returning here, before the context
  // is touched, is what keeps the first handler in place.
  if (!listenedSelectors_.empty()) return;
  // Must come before the first registration, because the hardware then holds only a raw pointer to
  // the context. The flag keeps repeated starts from retaining it again.
  if (!contextRetainedForCoreAudio_) {
    contextRetainedForCoreAudio_ = true;
    retainForCoreAudio(context_);
  }
  // Set before the listeners are added, so a notification that arrives during registration already
  // finds its handler.
  context_->setOnChange(std::move(onChange));
  std::vector<platform::AudioObjectPropertySelector> added;
  for (auto selector : kWatchedSelectors) {
    AudioObjectPropertyAddress address = globalAddress(selector);
    platform::OSStatus status = platform::AudioObjectAddPropertyListener(
        platform::kAudioObjectSystemObject, &address, deviceListener, context_.get());
    if (status != platform::noErr) {
      engineLogger("AudioHardwareProvider")
          .log(platform::OSLogType::error,
               "Adding device listener failed: " + std::to_string(status));
      continue;
    }
    added.push_back(selector);
  }
  // Holds only the selectors whose registration succeeded: if one of the three fails, stopping
  // removes the other two and does not try the third.
  listenedSelectors_ = std::move(added);
}

void CoreAudioHardwareProvider::stopMonitoring() {
  std::lock_guard lock(listenersLock_);
  removeListenersLocked();
}

platform::DispatchQueue& CoreAudioHardwareProvider::notificationQueue() const {
  return context_->queue();
}

// The caller must hold the listeners lock. With an empty list this only clears the handler, so
// stopping twice or without a start is harmless.
void CoreAudioHardwareProvider::removeListenersLocked() {
  for (auto selector : listenedSelectors_) {
    AudioObjectPropertyAddress address = globalAddress(selector);
    platform::OSStatus status = platform::AudioObjectRemovePropertyListener(
        platform::kAudioObjectSystemObject, &address, deviceListener, context_.get());
    if (status != platform::noErr) {
      engineLogger("AudioHardwareProvider")
          .log(platform::OSLogType::error,
               "Removing device listener failed: " + std::to_string(status));
    }
  }
  listenedSelectors_.clear();
  // Waits for the context's lock, which a running handler holds; a handler that stopped monitoring
  // would therefore wait for itself. Clearing also silences a listener whose removal failed.
  context_->setOnChange(nullptr);
}

}  // namespace sablewick
