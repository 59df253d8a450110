/*
 * Keeps one input audio queue running and rebuilds it when the device changes or its buffers keep
 * failing. Building and disposal happen between beginQueueLifecycle and endQueueLifecycle, which
 * act as a lock made of a flag and a condition variable, so that mutex_ stays free for the
 * callback meanwhile. The callback copies each filled buffer, passes the copy to the current
 * handler and hands the buffer back; a failed hand-back is counted and may lead to a restart from
 * that same callback.
 */
#include "AudioCapture/MicrophoneCapture.h"

#include <string>

#include "AudioCapture/EngineLog.h"
#include "AudioHardware/CFString.h"

namespace sablewick {

namespace {

platform::AudioStreamBasicDescription engineFrameFormat() {
  platform::AudioStreamBasicDescription format;
  format.mSampleRate = 44100.0;
  format.mFormatID = platform::kAudioFormatLinearPCM;
  format.mFormatFlags =
      platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
  // The sizes must agree with each other: one channel of 16 bits is 2 bytes per frame, and
  // uncompressed audio has one frame per packet. At 44,100 frames a second, a 4,410-byte buffer
  // holds 2,205 frames, or 50 ms.
  format.mBytesPerPacket = 2;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 2;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 16;
  return format;
}

void logError(const std::string& message) {
  engineLogger("MicrophoneCapture").log(platform::OSLogType::error, message);
}

void logInfo(const std::string& message) {
  engineLogger("MicrophoneCapture").log(platform::OSLogType::info, message);
}

std::string deviceText(const std::optional<std::string>& uid) { return uid.value_or("default"); }

void stopAndDispose(platform::AudioQueueRef queue) {
  // The true arguments ask for an immediate stop and disposal instead of letting queued buffers
  // play out first. Disposal also frees the queue's buffers.
  platform::AudioQueueStop(queue, true);
  platform::AudioQueueDispose(queue, true);
}

}  // namespace

// The queue holds a bare pointer to this object, so it must be gone before the members are.
MicrophoneCapture::~MicrophoneCapture() { stop(); }

bool MicrophoneCapture::isRecording() const {
  std::lock_guard lock(mutex_);
  return isRecording_;
}

void MicrophoneCapture::start(AudioDataHandler onAudioData) {
  {
    std::lock_guard lock(mutex_);
    onAudioData_ = std::move(onAudioData);
  }
  restartAttemptLock_.set(0);
  std::optional<std::string> uid = deviceUIDLock_.get();
  beginQueueLifecycle();
  // A queue already running is kept; its next buffer simply finds the handler stored above.
  if (!isRecording()) createAndStartQueue(uid);
  endQueueLifecycle();
}

void MicrophoneCapture::stop() {
  bufferFailureLock_.set(0);
  beginQueueLifecycle();
  // Disposal comes before the handler is cleared, and runs without mutex_, because a callback
  // under way needs that mutex to finish.
  disposeCurrentQueue();
  {
    std::lock_guard lock(mutex_);
    onAudioData_ = nullptr;
  }
  endQueueLifecycle();
}

void MicrophoneCapture::setDeviceUID(std::optional<std::string> uid) {
  // Comparing and storing under one lock means that of two equal calls at once, just one sees a
  // change.
  bool changed = deviceUIDLock_.withLock([&](std::optional<std::string>& stored) {
    if (stored == uid) return false;
    stored = uid;
    return true;
  });
  if (!changed) return;
  beginQueueLifecycle();
  if (isRecording()) {
    // A newly chosen device gets the full number of restarts again.
    restartAttemptLock_.set(0);
    logInfo("Mic device changed to " + deviceText(uid));
    bufferFailureLock_.set(0);
    disposeCurrentQueue();
    createAndStartQueue(uid);
  }
  endQueueLifecycle();
}

void MicrophoneCapture::createAndStartQueue(const std::optional<std::string>& uid) {
  platform::AudioStreamBasicDescription format = engineFrameFormat();
  platform::AudioQueueRef queue = nullptr;
  // With no run loop given, callbacks come on a thread of the queue's own. They receive this
  // object as userData.
  platform::OSStatus status =
      platform::AudioQueueNewInput(&format, micCaptureCallback, this, nullptr, nullptr, 0, &queue);
  if (status != platform::noErr || !queue) {
    logError("Failed to create audio queue: " + std::to_string(status));
    return;
  }
  if (uid) {
    platform::CFStringHolder device(*uid);
    platform::CFStringRef deviceRef = device.get();
    status = platform::AudioQueueSetProperty(queue, platform::kAudioQueueProperty_CurrentDevice,
                                             &deviceRef, sizeof deviceRef);
    // Not fatal: the queue goes on with the input it already has.
    if (status != platform::noErr) {
      logError("Failed to set device " + *uid + ": " + std::to_string(status));
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Stored before the buffers are made, so that fail can dispose of the queue through
    // disposeCurrentQueue.
    audioQueue_ = queue;
  }
  auto fail = [&](const char* message) {
    logError(message);
    bufferFailureLock_.set(0);
    disposeCurrentQueue();
  };
  // All buffers are handed over before the start, so the queue has room to record from its first
  // moment.
  for (int i = 0; i < numberOfBuffers_; ++i) {
    platform::AudioQueueBufferRef buffer = nullptr;
    status = platform::AudioQueueAllocateBuffer(queue, bufferSize_, &buffer);
    if (status == platform::noErr) {
      status = platform::AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
    }
    if (status != platform::noErr) {
      fail("Failed to allocate/enqueue buffer");
      return;
    }
  }
  if (platform::AudioQueueStart(queue, nullptr) != platform::noErr) {
    fail("Failed to start audio queue");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    isRecording_ = true;
  }
  logInfo("Mic capture started | device=" + deviceText(uid));
}

void MicrophoneCapture::disposeCurrentQueue() {
  platform::AudioQueueRef queue = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Taking the reference out under the mutex means a queue is disposed of once; a further call
    // finds null and only clears the flag again.
    queue = audioQueue_;
    audioQueue_ = nullptr;
    isRecording_ = false;
  }
  // From any thread but the queue's own, this returns after a callback under way has returned.
  if (queue) stopAndDispose(queue);
}

void MicrophoneCapture::micCaptureCallback(
    void* userData, platform::AudioQueueRef queue, platform::AudioQueueBufferRef buffer,
    const platform::AudioTimeStamp* /*startTime*/, std::uint32_t /*numberPacketDescriptions*/,
    const platform::AudioStreamPacketDescription* /*packetDescriptions*/) {
  if (!userData) return;
  auto* capture = static_cast<MicrophoneCapture*>(userData);
  // An empty buffer goes straight back, without reaching the handler or touching the failure
  // count.
  if (buffer->mAudioDataByteSize == 0) {
    platform::AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
    return;
  }
  const auto* data = static_cast<const std::uint8_t*>(buffer->mAudioData);
  // Copied because the queue may refill the buffer once it has been handed back.
  Bytes bytes(data, data + buffer->mAudioDataByteSize);
  AudioDataHandler handler;
  {
    std::lock_guard lock(capture->mutex_);
    handler = capture->onAudioData_;
  }
  if (handler) handler(bytes);
  platform::OSStatus status = platform::AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
  if (status != platform::noErr) {
    capture->handleBufferFailure(queue, status);
    return;
  }
  capture->bufferFailureLock_.set(0);
}

void MicrophoneCapture::handleBufferFailure(platform::AudioQueueRef queue,
                                            platform::OSStatus /*status*/) {
  long failures = bufferFailureLock_.withLock([](long& count) { return ++count; });
  // Failures one to nine only count. From the tenth on, each tries to restart, and one successful
  // hand-back sets the count to zero.
  if (failures < maxConsecutiveFailures_) return;
  // A start, stop or device change under way replaces or ends this queue itself.
  if (!tryBeginQueueLifecycle()) return;
  bool isCurrent = false;
  {
    std::lock_guard lock(mutex_);
    isCurrent = audioQueue_ == queue;
  }
  if (!isCurrent) {
    endQueueLifecycle();
    return;
  }
  // Attempts 1 to 3 restart and the fourth gives up. Successful buffers do not reset this count,
  // so a device that recovers only briefly cannot cause endless restarts.
  long attempt = restartAttemptLock_.withLock([](long& count) { return ++count; });
  if (attempt > maxRestartAttempts_) {
    logError("Buffer failures persist after " + std::to_string(maxRestartAttempts_) +
             " restarts, giving up");
    endQueueLifecycle();
    return;
  }
  logError("Too many buffer failures (" + std::to_string(failures) + "), restarting (attempt " +
           std::to_string(attempt) + "/" + std::to_string(maxRestartAttempts_) + ")");
  std::optional<std::string> uid = deviceUIDLock_.get();
  bufferFailureLock_.set(0);
  // On the queue's own thread, disposal returns at once; the callback's buffer stays valid until
  // this callback returns.
  disposeCurrentQueue();
  createAndStartQueue(uid);
  endQueueLifecycle();
}

void MicrophoneCapture::beginQueueLifecycle() {
  std::unique_lock lock(mutex_);
  // Not recursive: a thread that already holds the lifecycle would wait here for itself.
  queueLifecycleEnded_.wait(lock, [&] { return !queueLifecycleBusy_; });
  queueLifecycleBusy_ = true;
}

bool MicrophoneCapture::tryBeginQueueLifecycle() {
  std::lock_guard lock(mutex_);
  // Returns instead of waiting, because the holder may be disposing of the queue whose callback is
  // calling, and that disposal waits for the callback to return.
  if (queueLifecycleBusy_) return false;
  queueLifecycleBusy_ = true;
  return true;
}

void MicrophoneCapture::endQueueLifecycle() {
  std::lock_guard lock(mutex_);
  queueLifecycleBusy_ = false;
  // Wakes every waiter; the first to see the flag clear takes it and the others wait again.
  queueLifecycleEnded_.notify_all();
}

}  // namespace sablewick
