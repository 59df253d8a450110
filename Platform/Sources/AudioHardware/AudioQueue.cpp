/*
 * Implements the input-queue calls as argument checks around a SimulatedAudioQueue, which does the
 * recording. AudioQueueNewInput makes the queue and registers it with the shared simulation; later
 * calls trade the caller's raw reference for a shared pointer there, and an unregistered reference
 * gives kAudioQueueErr_InvalidQueue. Apart from AudioQueueGetProperty, the calls also ask the
 * simulation for a status chosen by the test. AudioQueueDispose ends the registration, after which
 * the reference no longer resolves.
 */
#include "AudioHardware/AudioQueue.h"

#include <cstring>
#include <memory>
#include <string>

#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/SimulatedAudioQueue.h"

namespace platform {

namespace {

// The one format the simulated queues record: 44,100 Hz mono signed 16-bit packed PCM.
bool isEngineFrameFormat(const AudioStreamBasicDescription& format) {
  // Both required bits must be set and both refused bits clear; other flag bits are ignored. The
  // sizes have to agree with each other: one channel of 16 bits makes a 2-byte frame, and one
  // frame per packet makes a 2-byte packet.
  constexpr std::uint32_t required = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  constexpr std::uint32_t refused = kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian;
  return format.mSampleRate == 44100.0 && format.mFormatID == kAudioFormatLinearPCM &&
         (format.mFormatFlags & required) == required && (format.mFormatFlags & refused) == 0 &&
         format.mBytesPerPacket == 2 && format.mFramesPerPacket == 1 &&
         format.mBytesPerFrame == 2 && format.mChannelsPerFrame == 1 &&
         format.mBitsPerChannel == 16;
}

AudioHardwareSimulation& hardware() { return AudioHardwareSimulation::shared(); }

// The result the test chose for this call of `operation` on `queue`.
OSStatus chosenResult(SimulatedAudioQueue& queue, AudioQueueOperation operation,
                      bool isHandBack = false) {
  // countCall supplies the call's number for this operation on this queue, so use this helper once
  // per API call. Callers check the reference and the basic arguments first, so calls refused by
  // those checks never reach the test's function.
  return hardware().audioQueueResult(
      {operation, queue.serial(), queue.countCall(operation), isHandBack});
}

}  // namespace

OSStatus AudioQueueNewInput(const AudioStreamBasicDescription* format,
                            AudioQueueInputCallback callback, void* userData,
                            const void* callbackRunLoop, CFStringRef /*callbackRunLoopMode*/,
                            std::uint32_t flags, AudioQueueRef* outQueue) {
  // The output is cleared before the other checks, so a failure further down leaves the caller
  // with null and not a stale reference.
  if (!outQueue) return kAudioQueueErr_InvalidParameter;
  *outQueue = nullptr;
  if (!format || !callback || callbackRunLoop || flags != 0) {
    return kAudioQueueErr_InvalidParameter;
  }
  if (!isEngineFrameFormat(*format)) return kAudioFormatUnsupportedDataFormatError;
  std::uint64_t serial = hardware().reserveAudioQueueSerial();
  // No queue exists yet to count calls, so the call number is a plain 0; the serial tells one
  // creation from another.
  OSStatus status = hardware().audioQueueResult({AudioQueueOperation::newInput, serial, 0, false});
  if (status != noErr) return status;
  // The clock is fetched once here, so a later setClock does not affect this queue. The raw
  // reference is taken before the move, which empties the local pointer; from then on the
  // simulation's registration keeps the queue alive.
  auto queue = std::make_shared<SimulatedAudioQueue>(hardware(), serial, callback, userData,
                                                     hardware().clock());
  *outQueue = queue.get();
  hardware().registerAudioQueue(std::move(queue));
  return noErr;
}

OSStatus AudioQueueSetProperty(AudioQueueRef queueRef, AudioQueuePropertyID propertyID,
                               const void* data, std::uint32_t dataSize) {
  // Holding the shared pointer keeps the queue object alive until this call ends, even if another
  // thread disposes the queue meanwhile.
  auto queue = hardware().audioQueue(queueRef);
  if (!queue) return kAudioQueueErr_InvalidQueue;
  if (propertyID != kAudioQueueProperty_CurrentDevice) return kAudioQueueErr_InvalidProperty;
  if (!data || dataSize != sizeof(CFStringRef)) return kAudioQueueErr_InvalidPropertySize;
  // Asked before the UID is looked up, so a chosen failure wins over kAudioQueueErr_InvalidDevice,
  // and a call naming an unknown device still reaches the test's function.
  OSStatus status = chosenResult(*queue, AudioQueueOperation::setCurrentDevice);
  if (status != noErr) return status;
  CFStringRef uid = nullptr;
  // The data is the address of a CFStringRef variable, not the string itself, so the bytes copied
  // are one pointer, 8 on a 64-bit platform.
  std::memcpy(&uid, data, sizeof uid);
  std::string text = CFStringGetString(uid);
  if (!uid || !hardware().isInputDevice(text)) return kAudioQueueErr_InvalidDevice;
  // The queue receives its own text and does not depend on the caller's CFStringRef after the
  // call.
  queue->setCurrentDevice(std::move(text));
  return noErr;
}

OSStatus AudioQueueGetProperty(AudioQueueRef queueRef, AudioQueuePropertyID propertyID, void* data,
                               std::uint32_t* ioDataSize) {
  auto queue = hardware().audioQueue(queueRef);
  if (!queue) return kAudioQueueErr_InvalidQueue;
  if (propertyID != kAudioQueueProperty_CurrentDevice) return kAudioQueueErr_InvalidProperty;
  if (!data || !ioDataSize || *ioDataSize < sizeof(CFStringRef)) {
    return kAudioQueueErr_InvalidPropertySize;
  }
  std::optional<std::string> uid = queue->currentDevice();
  // The default is looked up at each read and not stored in the queue, so the answer follows a
  // change of default device until a device is set.
  if (!uid) uid = hardware().defaultInputDeviceUID();
  // The new string belongs to the caller, who has to release it. The call succeeds even when there
  // is neither a set device nor a default.
  CFStringRef string = CFStringCreateWithString(uid.value_or(""));
  std::memcpy(data, &string, sizeof string);
  *ioDataSize = sizeof string;
  return noErr;
}

OSStatus AudioQueueAllocateBuffer(AudioQueueRef queueRef, std::uint32_t byteSize,
                                  AudioQueueBufferRef* outBuffer) {
  if (!outBuffer) return kAudioQueueErr_InvalidParameter;
  *outBuffer = nullptr;
  auto queue = hardware().audioQueue(queueRef);
  if (!queue) return kAudioQueueErr_InvalidQueue;
  // An empty buffer is refused before the test's function is asked. An allocated buffer stays the
  // property of the queue and is freed with it.
  if (byteSize == 0) return kAudioQueueErr_InvalidParameter;
  OSStatus status = chosenResult(*queue, AudioQueueOperation::allocateBuffer);
  if (status != noErr) return status;
  *outBuffer = queue->allocateBuffer(byteSize);
  return noErr;
}

OSStatus AudioQueueEnqueueBuffer(AudioQueueRef queueRef, AudioQueueBufferRef buffer,
                                 std::uint32_t /*numberPacketDescriptions*/,
                                 const AudioStreamPacketDescription* /*packetDescriptions*/) {
  auto queue = hardware().audioQueue(queueRef);
  if (!queue) return kAudioQueueErr_InvalidQueue;
  // Buffers of another queue are refused here, before their hand-back state is asked for. Packet
  // descriptions are ignored, since each packet is one 2-byte frame.
  if (!buffer || !queue->ownsBuffer(buffer)) return kAudioQueueErr_InvalidBuffer;
  // The hand-back state is read before enqueue runs, so the test's function sees the buffer as the
  // client passed it in.
  OSStatus status =
      chosenResult(*queue, AudioQueueOperation::enqueueBuffer, queue->isHandBack(buffer));
  queue->enqueue(buffer);
  return status;
}

OSStatus AudioQueueStart(AudioQueueRef queueRef, const AudioTimeStamp* startTime) {
  auto queue = hardware().audioQueue(queueRef);
  if (!queue) return kAudioQueueErr_InvalidQueue;
  if (startTime) return kAudioQueueErr_InvalidParameter;
  OSStatus status = chosenResult(*queue, AudioQueueOperation::start);
  // A chosen failure returns before start, so the queue is left as it was and the client may try
  // again.
  if (status != noErr) return status;
  queue->start();
  return noErr;
}

OSStatus AudioQueueStop(AudioQueueRef queueRef, bool /*immediate*/) {
  auto queue = hardware().audioQueue(queueRef);
  if (!queue) return kAudioQueueErr_InvalidQueue;
  OSStatus status = chosenResult(*queue, AudioQueueOperation::stop);
  // After a chosen failure the queue has not been stopped, so a running one goes on recording and
  // calling back.
  if (status != noErr) return status;
  queue->stop();
  return noErr;
}

OSStatus AudioQueueDispose(AudioQueueRef queueRef, bool /*immediate*/) {
  auto queue = hardware().audioQueue(queueRef);
  if (!queue) return kAudioQueueErr_InvalidQueue;
  OSStatus status = chosenResult(*queue, AudioQueueOperation::dispose);
  if (status != noErr) return status;
  // Dispose comes before unregistering, so a callback it waits for can still resolve the reference
  // in its own calls. A chosen failure returns above with the queue still registered, so the
  // client can dispose it again.
  queue->dispose();
  hardware().unregisterAudioQueue(queueRef);
  return noErr;
}

}  // namespace platform
