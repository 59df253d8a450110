// SystemAudioListener captures everything the machine plays through a process tap: a global
// stereo tap that excludes no process and keeps the audio audible, a private aggregate device
// that carries it, and an IO block on that device running on the serial queue
// "co.orvane.sablewick.system-audio". Each IO cycle is converted from the tap's format to the
// Engine audio frame format (44,100 Hz mono signed 16-bit) by one converter that keeps its
// resampling state from chunk to chunk, and handed to the handler on that queue.
//
// start and stop run on the caller's thread and must not overlap each other. Once stop has
// returned, no IO block is running and none will reach the handler; the listener may then be
// started again, with a new tap and device. Releasing the listener stops it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "AudioCapture/SystemAudioCapturing.h"
#include "AudioHardware/AudioDeviceIO.h"
#include "AudioHardware/AudioHardwareTypes.h"
#include "Concurrency/DispatchQueue.h"
#include "Foundation/UUID.h"
#include "MediaIO/AVAudioConverter.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"

namespace sablewick {

class SystemAudioListener : public SystemAudioCapturing,
                            public std::enable_shared_from_this<SystemAudioListener> {
 public:
  SystemAudioListener();
  ~SystemAudioListener() override;
  SystemAudioListener(const SystemAudioListener&) = delete;
  SystemAudioListener& operator=(const SystemAudioListener&) = delete;

  // Throws SystemAudioListenerError, or CoreAudioError when the tap's format cannot be read. A
  // failed start keeps what it made until stop(). The listener must be owned by a shared_ptr.
  void start(AudioDataHandler onAudioData) override;
  void stop() override;

  // The output capacity for `frames` source frames: the rate ratio times the frames, truncated.
  static platform::AVAudioFrameCount outputCapacity(double targetRate, double sourceRate,
                                                    platform::AVAudioFrameCount frames);

 private:
  void createProcessTap();
  void createAggregateDevice();
  void setupAudioFormatsAndConverter();
  void runAudioCapture();
  void handleAudioBlock(const platform::AudioBufferList& input);
  std::shared_ptr<platform::AVAudioPCMBuffer> convertBuffer(const platform::AVAudioPCMBuffer& buffer,
                                                            platform::AVAudioConverter& converter,
                                                            const platform::AVAudioFormat& format);

  platform::AudioObjectID processTapID_ = 0;
  platform::AudioObjectID aggregateDeviceID_ = 0;
  std::optional<platform::AudioDeviceIOProcID> deviceProcID_;
  std::optional<platform::AudioStreamBasicDescription> tapStreamDescription_;
  std::optional<platform::AVAudioFormat> avSystemFormat_;
  std::optional<platform::AVAudioFormat> avTargetFormat_;
  std::unique_ptr<platform::AVAudioConverter> audioConverter_;
  // `stopped` and the handler, shared with the IO block.
  std::mutex stoppedLock_;
  bool stopped_ = true;
  AudioDataHandler onAudioData_;
  platform::DispatchQueue queue_;
  bool activated_ = false;
  std::optional<platform::UUID> tapUUID_;
};

}  // namespace sablewick
