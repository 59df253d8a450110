// Input audio queues of the simulated hardware. A queue records from one input device into
// buffers that the client allocates and enqueues; each filled buffer comes back through the
// input callback, on a thread of the queue's own, and the client enqueues it again. Only the
// engine's frame format is recorded: 44,100 Hz, mono, signed 16-bit packed linear PCM.
//
// Life cycle: AudioQueueNewInput, AudioQueueAllocateBuffer and AudioQueueEnqueueBuffer for each
// buffer, AudioQueueStart; then AudioQueueStop and AudioQueueDispose. Stop and Dispose may be
// called from inside the queue's own callback; called from any other thread they return only
// after a callback that is running has returned, and no callback starts afterwards.
//
// The samples come from the device's input source in the simulation (AudioHardwareSimulation),
// one buffer per buffer duration of the simulation's clock.
#pragma once

#include <cstdint>

#include "AudioHardware/AudioHardwareTypes.h"
#include "AudioHardware/CFString.h"

namespace platform {

class SimulatedAudioQueue;
using AudioQueueRef = SimulatedAudioQueue*;

struct AudioQueueBuffer {
  std::uint32_t mAudioDataBytesCapacity = 0;
  void* mAudioData = nullptr;
  // The bytes the queue filled; the client may set it before enqueueing.
  std::uint32_t mAudioDataByteSize = 0;
  void* mUserData = nullptr;
};
using AudioQueueBufferRef = AudioQueueBuffer*;

using AudioQueueInputCallback = void (*)(void* userData, AudioQueueRef queue,
                                         AudioQueueBufferRef buffer,
                                         const AudioTimeStamp* startTime,
                                         std::uint32_t numberPacketDescriptions,
                                         const AudioStreamPacketDescription* packetDescriptions);

using AudioQueuePropertyID = std::uint32_t;
// The UID of the device the queue records from, as a CFStringRef. Reading it gives the default
// input device's UID while none was set.
inline constexpr AudioQueuePropertyID kAudioQueueProperty_CurrentDevice = fourCharCode("aqcd");

inline constexpr OSStatus kAudioQueueErr_InvalidBuffer = -66687;
inline constexpr OSStatus kAudioQueueErr_InvalidProperty = -66684;
inline constexpr OSStatus kAudioQueueErr_InvalidPropertySize = -66683;
inline constexpr OSStatus kAudioQueueErr_InvalidParameter = -66682;
inline constexpr OSStatus kAudioQueueErr_InvalidDevice = -66680;
inline constexpr OSStatus kAudioQueueErr_InvalidQueue = -66671;

// Creates a stopped input queue. Callbacks run on the queue's own thread, so `callbackRunLoop`
// must be null; `userData` is passed back unchanged and is not retained.
OSStatus AudioQueueNewInput(const AudioStreamBasicDescription* format,
                            AudioQueueInputCallback callback, void* userData,
                            const void* callbackRunLoop, CFStringRef callbackRunLoopMode,
                            std::uint32_t flags, AudioQueueRef* outQueue);
// kAudioQueueProperty_CurrentDevice takes a CFStringRef naming a device with an input stream;
// any other UID fails with kAudioQueueErr_InvalidDevice and leaves the device as it was.
OSStatus AudioQueueSetProperty(AudioQueueRef queue, AudioQueuePropertyID propertyID,
                               const void* data, std::uint32_t dataSize);
OSStatus AudioQueueGetProperty(AudioQueueRef queue, AudioQueuePropertyID propertyID, void* data,
                               std::uint32_t* ioDataSize);
OSStatus AudioQueueAllocateBuffer(AudioQueueRef queue, std::uint32_t byteSize,
                                  AudioQueueBufferRef* outBuffer);
OSStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer,
                                 std::uint32_t numberPacketDescriptions,
                                 const AudioStreamPacketDescription* packetDescriptions);
// Starts recording now; a start time is not supported and must be null.
OSStatus AudioQueueStart(AudioQueueRef queue, const AudioTimeStamp* startTime);
// Stops recording. The simulated queue always stops at once, whatever `immediate` says.
OSStatus AudioQueueStop(AudioQueueRef queue, bool immediate);
// Stops the queue and frees it with its buffers; the reference is invalid afterwards.
OSStatus AudioQueueDispose(AudioQueueRef queue, bool immediate);

}  // namespace platform
