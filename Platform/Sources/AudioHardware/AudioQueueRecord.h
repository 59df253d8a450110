// What tests see of the simulated audio queues: a record per queue made since the last reset,
// and the description of each queue call, which a test may answer with a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class AudioQueueState { created, running, stopped, disposed };

struct AudioQueueRecord {
  // 1 for the first queue made after a reset, then counting up.
  std::uint64_t serial = 0;
  // The UID set as the queue's current device; none while it records the default input.
  std::optional<std::string> deviceUID;
  AudioQueueState state = AudioQueueState::created;
  std::uint32_t bufferCount = 0;
  // Buffers handed to the callback so far.
  std::uint64_t deliveredBuffers = 0;
};

enum class AudioQueueOperation {
  newInput,
  setCurrentDevice,
  allocateBuffer,
  enqueueBuffer,
  start,
  stop,
  dispose,
};

struct AudioQueueCall {
  AudioQueueOperation operation = AudioQueueOperation::newInput;
  // The queue called; for newInput the serial the new queue would get.
  std::uint64_t queueSerial = 0;
  // How many calls of this operation the queue had before this one.
  std::uint32_t callIndex = 0;
  // For enqueueBuffer: the buffer comes back after the queue filled it.
  bool isHandBack = false;
};

}  // namespace platform
