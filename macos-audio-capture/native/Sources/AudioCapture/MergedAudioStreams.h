// MergedAudioStreams is the engine's capture session: the microphone goes through a fresh
// echo-cancellation aligner per session, with the system's own output, captured by a new
// system-audio listener per session, as the echo reference; the system audio is also delivered
// on its own. When system capture cannot start, the caller's error handler hears
// "SYSTEM_AUDIO_FAILED" and the microphone keeps running. One session runs at a time.
//
// start and stop must not run at the same time (the node session runs both on one serial
// executor). Handlers run on the microphone's queue thread, the system-audio queue and the
// thread of start; the aligner is the only state both audio threads share.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "AudioCapture/AudioCaptureProvider.h"
#include "AudioCapture/CoreAudioHardwareProvider.h"
#include "AudioCapture/EchoCanceller.h"
#include "AudioCapture/MicrophoneCapturing.h"
#include "AudioCapture/SystemAudioCapturing.h"

namespace sablewick {

class EchoCancellationAligner;

using SystemAudioFactory = std::function<std::shared_ptr<SystemAudioCapturing>()>;

class MergedAudioStreams : public AudioCaptureProvider,
                           public std::enable_shared_from_this<MergedAudioStreams> {
 public:
  // A new SystemAudioListener from macOS 14.2 on (the OS version setting), nothing below.
  static SystemAudioFactory defaultSystemAudioFactory();

  MergedAudioStreams(std::shared_ptr<MicrophoneCapturing> microphone,
                     std::shared_ptr<EchoCanceller> echoCanceller,
                     SystemAudioFactory systemAudioFactory = defaultSystemAudioFactory());
  ~MergedAudioStreams() override;
  MergedAudioStreams(const MergedAudioStreams&) = delete;
  MergedAudioStreams& operator=(const MergedAudioStreams&) = delete;

  void start(const AudioCaptureConfig& config, AudioDataHandler onMicrophoneData,
             AudioDataHandler onSystemAudioData, AudioErrorHandler onError) override;
  void stop() override;
  std::vector<AudioDevice> getInputDevices() override;
  void setInputDevice(const std::string& uid) override;
  void startMonitoringDevices(std::function<void()> onChange) override;
  void stopMonitoringDevices() override;

 private:
  void startCoreAudioSystemCapture(const std::shared_ptr<EchoCancellationAligner>& aligner);
  void reportError(const std::string& message);

  const std::shared_ptr<MicrophoneCapturing> micCapture_;
  const std::shared_ptr<EchoCanceller> echoCanceller_;
  const SystemAudioFactory systemAudioFactory_;
  std::shared_ptr<SystemAudioCapturing> systemAudioListener_;
  CoreAudioHardwareProvider hardwareProvider_;
  std::mutex stateLock_;
  bool sessionActive_ = false;
  AudioDataHandler onMicrophoneData_;
  AudioDataHandler onSystemAudioData_;
  AudioErrorHandler onError_;
};

}  // namespace sablewick
