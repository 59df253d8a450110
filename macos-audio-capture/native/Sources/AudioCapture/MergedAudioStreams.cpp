/*
 * Wires two audio sources into one session around a shared aligner. Microphone chunks pass through
 * the aligner, and whatever frames it releases go to the microphone handler; system chunks enter
 * the aligner as reference and then go unchanged to their own handler. Both callbacks own the
 * aligner but reach the session through a weak pointer, so the session must be held by a
 * shared_ptr or no audio is delivered. stateLock_ guards the active flag and the three handlers,
 * and is released before a handler or a device is called.
 */
#include "AudioCapture/MergedAudioStreams.h"

#include <exception>

#include "AudioCapture/EchoCancellationAligner.h"
#include "AudioCapture/EngineLog.h"
#include "AudioCapture/SystemAudioListener.h"
#include "AudioHardware/HostTime.h"
#include "Foundation/Error.h"
#include "Foundation/ProcessInfo.h"

namespace sablewick {

namespace {

constexpr const char* kLogCategory = "MergedAudioStreams";
constexpr const char* kSystemAudioFailed = "SYSTEM_AUDIO_FAILED";
constexpr const char* kTapsUnavailable = "CoreAudio Process Tap requires macOS 14.2+";

// The machine's uptime in milliseconds, the time base of the aligner's frames.
double uptimeMs() { return static_cast<double>(platform::AudioGetCurrentHostTime()) / 1'000'000.0; }

// Prefers the platform error's own description, since what() is all that a plain C++ exception
// offers.
std::string describe(const std::exception& error) {
  if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
    return platformError->errorDescription();
  }
  return error.what();
}

}  // namespace

SystemAudioFactory MergedAudioStreams::defaultSystemAudioFactory() {
  return []() -> std::shared_ptr<SystemAudioCapturing> {
    // Tested each time the factory is called, not when it is made. The null result is what
    // startCoreAudioSystemCapture turns into the kTapsUnavailable report.
    if (!platform::ProcessInfo::processInfo().isOperatingSystemAtLeast({14, 2, 0})) return nullptr;
    return std::make_shared<SystemAudioListener>();
  };
}

MergedAudioStreams::MergedAudioStreams(std::shared_ptr<MicrophoneCapturing> microphone,
                                       std::shared_ptr<EchoCanceller> echoCanceller,
                                       SystemAudioFactory systemAudioFactory)
    : micCapture_(std::move(microphone)),
      echoCanceller_(std::move(echoCanceller)),
      systemAudioFactory_(std::move(systemAudioFactory)) {}

MergedAudioStreams::~MergedAudioStreams() = default;

void MergedAudioStreams::start(const AudioCaptureConfig& /*config*/,
                               AudioDataHandler onMicrophoneData,
                               AudioDataHandler onSystemAudioData, AudioErrorHandler onError) {
  {
    std::lock_guard lock(stateLock_);
    // A second start during a session is ignored whole: its handlers are dropped and the first
    // ones stay in use.
    if (sessionActive_) return;
    sessionActive_ = true;
    onMicrophoneData_ = std::move(onMicrophoneData);
    onSystemAudioData_ = std::move(onSystemAudioData);
    onError_ = std::move(onError);
  }
  // With 10 ms frames, 150 ms lets 15 microphone frames wait for a reference; a 16th pushes the
  // oldest out unprocessed.
  auto aligner = std::make_shared<EchoCancellationAligner>(echoCanceller_, 44100, 150.0, 500.0);
  // The session owns the microphone, which keeps this callback, so a strong pointer here would
  // form a cycle and neither would be freed.
  micCapture_->start([weak = weak_from_this(), aligner](const Bytes& bytes) {
    auto self = weak.lock();
    if (!self) return;
    Bytes output = aligner->pushMicrophone(bytes, uptimeMs());
    // Nothing leaves while a frame is incomplete or still waiting for its reference, so the
    // handler is not called with empty data.
    if (output.empty()) return;
    AudioDataHandler handler;
    {
      std::lock_guard lock(self->stateLock_);
      handler = self->onMicrophoneData_;
    }
    if (handler) handler(output);
  });
  startCoreAudioSystemCapture(aligner);
  engineLogger(kLogCategory).log(platform::OSLogType::info, "MergedAudioStreams started");
}

void MergedAudioStreams::startCoreAudioSystemCapture(
    const std::shared_ptr<EchoCancellationAligner>& aligner) {
  std::shared_ptr<SystemAudioCapturing> listener = systemAudioFactory_();
  if (!listener) {
    engineLogger(kLogCategory).log(platform::OSLogType::error, kTapsUnavailable);
    reportError(kTapsUnavailable);
    return;
  }
  try {
    listener->start([weak = weak_from_this(), aligner](const Bytes& bytes) {
      auto self = weak.lock();
      if (!self) return;
      // The reference goes in before the handler runs, so a slow handler cannot delay its time
      // stamp.
      aligner->pushReference(bytes, uptimeMs());
      AudioDataHandler handler;
      {
        std::lock_guard lock(self->stateLock_);
        handler = self->onSystemAudioData_;
      }
      if (handler) handler(bytes);
    });
  } catch (const std::exception& error) {
    std::string description = describe(error);
    engineLogger(kLogCategory)
        .log(platform::OSLogType::error, "CoreAudio system capture failed: " + description);
    reportError(description);
    // Releasing the listener removes what its start had made.
    listener.reset();
    return;
  }
  // Stored only after a successful start, so stop has a listener to end only if one is capturing.
  systemAudioListener_ = std::move(listener);
}

void MergedAudioStreams::reportError(const std::string& message) {
  AudioErrorHandler handler;
  {
    std::lock_guard lock(stateLock_);
    // Copied out so that the handler runs without stateLock_ and may itself call stop, which takes
    // that lock.
    handler = onError_;
  }
  if (handler) handler(kSystemAudioFailed, message);
}

void MergedAudioStreams::stop() {
  {
    std::lock_guard lock(stateLock_);
    if (!sessionActive_) return;
  }
  // stateLock_ must be free here: the microphone's stop waits for a running callback, and that
  // callback takes the lock to fetch its handler.
  micCapture_->stop();
  if (systemAudioListener_) {
    systemAudioListener_->stop();
    systemAudioListener_.reset();
  }
  {
    std::lock_guard lock(stateLock_);
    // Cleared only after both sources have ended, so the session counts as active for as long as
    // either may still deliver.
    sessionActive_ = false;
    onMicrophoneData_ = nullptr;
    onSystemAudioData_ = nullptr;
    onError_ = nullptr;
  }
  engineLogger(kLogCategory).log(platform::OSLogType::info, "MergedAudioStreams stopped");
}

std::vector<AudioDevice> MergedAudioStreams::getInputDevices() {
  return hardwareProvider_.inputDevices();
}

void MergedAudioStreams::setInputDevice(const std::string& uid) { micCapture_->setDeviceUID(uid); }

void MergedAudioStreams::startMonitoringDevices(std::function<void()> onChange) {
  hardwareProvider_.startMonitoring(std::move(onChange));
}

void MergedAudioStreams::stopMonitoringDevices() { hardwareProvider_.stopMonitoring(); }

}  // namespace sablewick
