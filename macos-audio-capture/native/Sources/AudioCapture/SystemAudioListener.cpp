/*
 * Captures the system's output by building a chain in fixed order: a process tap, a private
 * aggregate device around it, a converter from the tap's format, and an I/O callback on queue_.
 * Each audio cycle is copied into a buffer, converted to 44,100 Hz mono 16-bit samples and given
 * to the handler. A step of start that fails throws and leaves the earlier parts in place, to be
 * removed by stop or the destructor. stoppedLock_ guards only the stopped flag and the handler;
 * the formats and converter are protected by order, being set before the device starts and
 * released after the queue has drained.
 */
#include "AudioCapture/SystemAudioListener.h"

#include <algorithm>
#include <cstring>

#include "AudioCapture/CoreAudioProperties.h"
#include "AudioCapture/EngineLog.h"
#include "AudioCapture/SystemAudioListenerError.h"
#include "AudioHardware/AudioHardwareTaps.h"
#include "AudioHardware/CATapDescription.h"

namespace sablewick {

namespace {

constexpr const char* kLogCategory = "SystemAudioListener";

using Kind = SystemAudioListenerError::Kind;

void logError(const std::string& message) {
  engineLogger(kLogCategory).log(platform::OSLogType::error, message);
}

}  // namespace

SystemAudioListener::SystemAudioListener()
    : queue_("co.orvane.sablewick.system-audio", platform::DispatchQoS::userInitiated) {}

// Also cleans up after a start that threw, which is why a caller may simply release the listener.
// By now the callback's weak pointer no longer locks, so remaining cycles do nothing.
SystemAudioListener::~SystemAudioListener() { stop(); }

platform::AVAudioFrameCount SystemAudioListener::outputCapacity(double targetRate,
                                                                double sourceRate,
                                                                platform::AVAudioFrameCount frames) {
  // Scales the frame count by the ratio of the rates and drops the fraction: 512 frames at 48,000
  // Hz give 470.4, so 470 at 44,100 Hz. The source rate must not be zero.
  return static_cast<platform::AVAudioFrameCount>(targetRate / sourceRate *
                                                  static_cast<double>(frames));
}

void SystemAudioListener::start(AudioDataHandler onAudioData) {
  if (activated_) return;
  // Each step uses what the one before stored. After a throw, stop must run before another start,
  // or the new IDs would replace those of parts that still exist.
  createProcessTap();
  createAggregateDevice();
  setupAudioFormatsAndConverter();
  {
    std::lock_guard lock(stoppedLock_);
    // Set before the device runs, because the first cycle can arrive before runAudioCapture
    // returns and would be dropped while stopped_ is true.
    onAudioData_ = std::move(onAudioData);
    stopped_ = false;
  }
  runAudioCapture();
  activated_ = true;
  engineLogger(kLogCategory)
      .log(platform::OSLogType::info, "System audio capture started via CoreAudio tap");
}

void SystemAudioListener::createProcessTap() {
  // The empty exclusion list takes in every process, mixed down to stereo. Unmuted means the sound
  // still reaches the speakers while it is tapped.
  auto description = platform::CATapDescription::stereoGlobalTapButExcludeProcesses({});
  platform::UUID uuid = platform::UUID::random();
  description.uuid = uuid;
  description.muteBehavior = platform::CATapMuteBehavior::unmuted;
  platform::AudioObjectID tapID = 0;
  platform::OSStatus status = platform::AudioHardwareCreateProcessTap(&description, &tapID);
  // Thrown before processTapID_ is set, so stop does not try to destroy a tap that was never made.
  if (status != platform::noErr) throw SystemAudioListenerError(Kind::failedToCreateProcessTap, status);
  processTapID_ = tapID;
  tapUUID_ = uuid;
  // The tap decides its own format, so it is read back, not assumed. If none is stored,
  // setupAudioFormatsAndConverter throws.
  tapStreamDescription_ = CoreAudio::read(
      tapID,
      {platform::kAudioTapPropertyFormat, platform::kAudioObjectPropertyScopeGlobal,
       platform::kAudioObjectPropertyElementMain},
      platform::AudioStreamBasicDescription{});
}

void SystemAudioListener::createAggregateDevice() {
  // The status is -1 because no system call has been made that could supply one.
  if (!tapUUID_) throw SystemAudioListenerError(Kind::failedToCreateAggregateDevice, -1);
  // The UUID given to the tap is the only link between it and the device. Drift compensation keeps
  // the tap in step with the device's clock.
  platform::CFDictionary subTap{
      {platform::kAudioSubTapDriftCompensationKey, true},
      {platform::kAudioSubTapUIDKey, tapUUID_->uuidString()},
  };
  // A random UID keeps two listeners from claiming the same device, and the private flag hides the
  // device from other processes.
  platform::CFDictionary description{
      {platform::kAudioAggregateDeviceNameKey, "SableWick-Audio-Tap"},
      {platform::kAudioAggregateDeviceUIDKey, platform::UUID::random().uuidString()},
      {platform::kAudioAggregateDeviceIsPrivateKey, true},
      {platform::kAudioAggregateDeviceIsStackedKey, false},
      {platform::kAudioAggregateDeviceTapAutoStartKey, true},
      {platform::kAudioAggregateDeviceTapListKey, platform::CFArray{subTap}},
  };
  aggregateDeviceID_ = 0;
  platform::OSStatus status =
      platform::AudioHardwareCreateAggregateDevice(description, &aggregateDeviceID_);
  if (status != platform::noErr) {
    throw SystemAudioListenerError(Kind::failedToCreateAggregateDevice, status);
  }
}

void SystemAudioListener::setupAudioFormatsAndConverter() {
  if (!tapStreamDescription_) throw SystemAudioListenerError(Kind::failedToGetTapStreamDescription);
  auto systemFormat = platform::AVAudioFormat::make(*tapStreamDescription_);
  if (!systemFormat) throw SystemAudioListenerError(Kind::failedToCreateAudioFormat);
  // The same layout as the microphone's, which the aligner relies on when it cuts both streams
  // into 882-byte frames: 441 samples of 2 bytes for 10 ms.
  auto targetFormat = platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatInt16,
                                                    44100.0, 1, true);
  if (!targetFormat) throw SystemAudioListenerError(Kind::failedToCreateTargetFormat);
  auto converter = platform::AVAudioConverter::make(*systemFormat, *targetFormat);
  if (!converter) throw SystemAudioListenerError(Kind::failedToCreateConverter);
  // Members are set only once all three objects exist, so handleAudioBlock finds either a full set
  // or none.
  avSystemFormat_ = systemFormat;
  avTargetFormat_ = targetFormat;
  audioConverter_ = std::move(converter);
}

void SystemAudioListener::runAudioCapture() {
  platform::AudioDeviceIOProcID procID = nullptr;
  // The block holds the listener weakly: a strong pointer would keep it alive until the callback
  // is destroyed, which its own destructor has to do. For the weak pointer to work, the listener
  // must be owned by a shared_ptr.
  platform::OSStatus status = platform::AudioDeviceCreateIOProcIDWithBlock(
      &procID, aggregateDeviceID_, &queue_,
      [weak = weak_from_this()](const platform::AudioTimeStamp*,
                                const platform::AudioBufferList* inputData,
                                const platform::AudioTimeStamp*, platform::AudioBufferList*,
                                const platform::AudioTimeStamp*) {
        auto self = weak.lock();
        if (self && inputData) self->handleAudioBlock(*inputData);
      });
  if (status != platform::noErr) throw SystemAudioListenerError(Kind::failedToCreateIOProc, status);
  // Stored before the device is started, so that stop can destroy the callback even if starting
  // fails.
  deviceProcID_ = procID;
  status = platform::AudioDeviceStart(aggregateDeviceID_, procID);
  if (status != platform::noErr) throw SystemAudioListenerError(Kind::failedToStartDevice, status);
}

void SystemAudioListener::handleAudioBlock(const platform::AudioBufferList& input) {
  AudioDataHandler handler;
  {
    std::lock_guard lock(stoppedLock_);
    // Cycles that begin after stop has set the flag end here. One already past this point finishes
    // with its own copy of the handler, and stop waits for it.
    if (stopped_) return;
    handler = onAudioData_;
  }
  if (!avSystemFormat_ || !avTargetFormat_ || !audioConverter_) return;
  if (input.mBuffers.empty()) return;
  const platform::AudioBuffer& first = input.mBuffers.front();
  // The description is present whenever avSystemFormat_ is, as that was made from it.
  const std::uint32_t frameBytes = tapStreamDescription_->mBytesPerFrame;
  // No frame size or no data: nothing can be read as audio.
  if (frameBytes == 0 || !first.mData || first.mDataByteSize < frameBytes) return;
  // An incomplete last frame is dropped. Interleaved stereo with 8 bytes a frame gives 512 frames
  // for 4,096 bytes; with one buffer per channel and 4 bytes a frame, 2,048 bytes in the first
  // give the same 512.
  const platform::AVAudioFrameCount frames = first.mDataByteSize / frameBytes;
  auto buffer = platform::AVAudioPCMBuffer::make(*avSystemFormat_, frames);
  if (!buffer) return;
  buffer->setFrameLength(frames);
  // Every buffer of the list, so a non-interleaved tap keeps all its channels; a channel the
  // list lacks or that comes short stays silent.
  platform::AudioBufferList* target = buffer->mutableAudioBufferList();
  // The smaller count keeps the loop inside both lists.
  const std::size_t copied = std::min(input.mBuffers.size(), target->mBuffers.size());
  for (std::size_t i = 0; i < copied; ++i) {
    const platform::AudioBuffer& source = input.mBuffers[i];
    if (!source.mData) continue;
    // The first buffer set the frame count, and a later one may be shorter, so the copy never
    // reads past its source.
    std::size_t bytes =
        std::min<std::size_t>(std::size_t{frames} * frameBytes, source.mDataByteSize);
    std::memcpy(target->mBuffers[i].mData, source.mData, bytes);
  }
  auto converted = convertBuffer(*buffer, *audioConverter_, *avTargetFormat_);
  if (!converted) return;
  // The target format is mono, so its one buffer holds all the output.
  const platform::AudioBuffer& out = converted->audioBufferList().mBuffers.front();
  Bytes bytes;
  if (out.mData) {
    const auto* data = static_cast<const std::uint8_t*>(out.mData);
    bytes.assign(data, data + out.mDataByteSize);
  }
  // Called last and without the lock, because the handler may call stop. On this queue stop
  // releases the formats and the converter at once, so nothing after this may use them. A
  // conversion that yields no data still calls the handler, with an empty chunk.
  if (handler) handler(bytes);
}

std::shared_ptr<platform::AVAudioPCMBuffer> SystemAudioListener::convertBuffer(
    const platform::AVAudioPCMBuffer& buffer, platform::AVAudioConverter& converter,
    const platform::AVAudioFormat& format) {
  auto output = platform::AVAudioPCMBuffer::make(
      format, outputCapacity(format.sampleRate(), buffer.format().sampleRate(), buffer.frameLength()));
  if (!output) return nullptr;
  // The converter may ask for input several times in one call, and handing over the same buffer
  // again would repeat its audio.
  bool supplied = false;
  std::shared_ptr<const platform::Error> error;
  // Only this chunk: later asks hear "no data now", so the converter keeps its state.
  converter.convert(*output, &error,
                    [&](platform::AVAudioPacketCount, platform::AVAudioConverterInputStatus& status)
                        -> const platform::AVAudioPCMBuffer* {
                      if (supplied) {
                        status = platform::AVAudioConverterInputStatus::noDataNow;
                        return nullptr;
                      }
                      supplied = true;
                      status = platform::AVAudioConverterInputStatus::haveData;
                      return &buffer;
                    });
  // Success is judged by the error alone; a failed chunk is logged and dropped, and capture goes
  // on with the next one.
  if (error) {
    logError("Audio conversion failed: " + error->errorDescription());
    return nullptr;
  }
  return output;
}

void SystemAudioListener::stop() {
  // Returns only if nothing at all exists. After a start that failed part-way activated_ is false,
  // yet an ID may be set and must be cleaned up.
  if (!activated_ && aggregateDeviceID_ == 0 && !deviceProcID_ && processTapID_ == 0) return;
  {
    // Held just for these two writes: a cycle takes the same lock on queue_, so holding it during
    // the wait further down would block both sides.
    std::lock_guard lock(stoppedLock_);
    stopped_ = true;
    onAudioData_ = nullptr;
  }
  // Parts go in the reverse order of their making: callback, device, then tap. A failure is logged
  // and the rest still goes ahead.
  if (aggregateDeviceID_ != 0) {
    platform::AudioDeviceIOProcID procID = deviceProcID_.value_or(nullptr);
    if (platform::OSStatus status = platform::AudioDeviceStop(aggregateDeviceID_, procID)) {
      logError("Failed to stop audio device: " + std::to_string(status));
    }
    if (deviceProcID_) {
      if (platform::OSStatus status = platform::AudioDeviceDestroyIOProcID(aggregateDeviceID_, procID)) {
        logError("Failed to destroy device I/O proc: " + std::to_string(status));
      }
      deviceProcID_.reset();
    }
    if (platform::OSStatus status = platform::AudioHardwareDestroyAggregateDevice(aggregateDeviceID_)) {
      logError("Failed to destroy aggregate device: " + std::to_string(status));
    }
    // Cleared even if destruction failed, so a second stop does not try the same ID again.
    aggregateDeviceID_ = 0;
  }
  // Checked apart from the device, since a start that failed to make the device leaves only a tap
  // behind.
  if (processTapID_ != 0) {
    if (platform::OSStatus status = platform::AudioHardwareDestroyProcessTap(processTapID_)) {
      logError("Failed to destroy process tap: " + std::to_string(status));
    }
    processTapID_ = 0;
  }
  // A cycle dispatched before the device stopped may still be running: let it finish before
  // what it uses goes. From the queue itself there is nothing left to wait for.
  if (!queue_.isCurrent()) queue_.sync([] {});
  // handleAudioBlock reads these without a lock, so they may be released only after the wait
  // above.
  avSystemFormat_.reset();
  avTargetFormat_.reset();
  audioConverter_.reset();
  engineLogger(kLogCategory).log(platform::OSLogType::info, "System audio capture stopped");
  activated_ = false;
}

}  // namespace sablewick
