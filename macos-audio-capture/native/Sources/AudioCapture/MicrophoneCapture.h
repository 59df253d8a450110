// MicrophoneCapture records the selected input device through an input audio queue, directly in
// the Engine audio frame format, with three buffers of 50 ms (4,410 bytes). Each filled buffer
// goes to the handler on the queue's own thread and is then handed back. Changing the device
// while recording rebuilds the queue; so do ten hand-backs failing in a row, at most three times
// until the next start or device change. Failures are logged under "MicrophoneCapture" and
// reach nobody else.
//
// Threading: start, stop and setDeviceUID may come from any threads, and a restart runs on the
// queue's own thread. One mutex guards the queue reference, the recording flag and the handler;
// it is never held across a queue call, and the handler is copied out before it is called.
// Building and disposing of queues is serialised: only one of start, stop, a device change or a
// restart does it at a time. A restart that finds another of them under way leaves the queue to
// it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "AudioCapture/LockedValue.h"
#include "AudioCapture/MicrophoneCapturing.h"
#include "AudioHardware/AudioQueue.h"

namespace sablewick {

class MicrophoneCapture : public MicrophoneCapturing {
 public:
  MicrophoneCapture() = default;
  // Stops recording.
  ~MicrophoneCapture() override;
  MicrophoneCapture(const MicrophoneCapture&) = delete;
  MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

  void start(AudioDataHandler onAudioData) override;
  void stop() override;
  // The same UID again changes nothing; while idle the UID is only kept for the next start.
  void setDeviceUID(std::optional<std::string> uid) override;

  bool isRecording() const;

 private:
  static void micCaptureCallback(void* userData, platform::AudioQueueRef queue,
                                 platform::AudioQueueBufferRef buffer,
                                 const platform::AudioTimeStamp* startTime,
                                 std::uint32_t numberPacketDescriptions,
                                 const platform::AudioStreamPacketDescription* packetDescriptions);
  // Both need the queue lifecycle held.
  void createAndStartQueue(const std::optional<std::string>& uid);
  void disposeCurrentQueue();
  void handleBufferFailure(platform::AudioQueueRef queue, platform::OSStatus status);
  void beginQueueLifecycle();
  bool tryBeginQueueLifecycle();
  void endQueueLifecycle();

  mutable std::mutex mutex_;
  platform::AudioQueueRef audioQueue_ = nullptr;
  bool isRecording_ = false;
  const std::uint32_t bufferSize_ = 4410;
  const int numberOfBuffers_ = 3;
  AudioDataHandler onAudioData_;
  // Set while a start, stop, device change or restart builds or disposes of a queue.
  bool queueLifecycleBusy_ = false;
  std::condition_variable queueLifecycleEnded_;

  LockedValue<std::optional<std::string>> deviceUIDLock_;
  LockedValue<long> bufferFailureLock_{0};
  const long maxConsecutiveFailures_ = 10;
  LockedValue<long> restartAttemptLock_{0};
  const long maxRestartAttempts_ = 3;
};

}  // namespace sablewick
