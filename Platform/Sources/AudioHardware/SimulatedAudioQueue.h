// SimulatedAudioQueue is one input queue of the simulated hardware, the object an AudioQueueRef
// points at. While it runs, a task of its own wakes once per buffer duration on the queue's
// clock, fills the oldest enqueued buffer from the input source and calls the input callback.
// The functions of AudioQueue.h check arguments and the test's chosen results, then call it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioHardware/AudioQueue.h"
#include "AudioHardware/AudioQueueRecord.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Task.h"

namespace platform {

class AudioHardwareSimulation;

class SimulatedAudioQueue : public std::enable_shared_from_this<SimulatedAudioQueue> {
 public:
  SimulatedAudioQueue(AudioHardwareSimulation& hardware, std::uint64_t serial,
                      AudioQueueInputCallback callback, void* userData,
                      std::shared_ptr<Clock> clock);
  ~SimulatedAudioQueue();
  SimulatedAudioQueue(const SimulatedAudioQueue&) = delete;
  SimulatedAudioQueue& operator=(const SimulatedAudioQueue&) = delete;

  std::uint64_t serial() const { return serial_; }
  AudioQueueRecord record() const;
  // How many calls of `operation` came before this one; counts the call.
  std::uint32_t countCall(AudioQueueOperation operation);
  bool isDisposed() const;

  void setCurrentDevice(std::string uid);
  std::optional<std::string> currentDevice() const;
  AudioQueueBufferRef allocateBuffer(std::uint32_t byteSize);
  bool ownsBuffer(AudioQueueBufferRef buffer) const;
  // Whether the queue filled the buffer since it was last enqueued.
  bool isHandBack(AudioQueueBufferRef buffer) const;
  // Puts the buffer at the end of the queue. A call whose result the test made a failure still
  // puts it there, so that scripted failures never starve a running queue.
  void enqueue(AudioQueueBufferRef buffer);
  void start();
  // From the queue's own callback, returns at once; from any other thread, after the runner has
  // ended and no callback is running.
  void stop();
  // Stops and frees the buffers; from the queue's own callback the buffers go once it returns.
  void dispose();

 private:
  struct Buffer {
    AudioQueueBuffer buffer;
    std::vector<std::uint8_t> bytes;
    bool filled = false;
  };

  void run(std::uint64_t generation, Clock::Instant startedAt);
  Clock::Duration nextBufferDurationLocked() const;
  Buffer* findLocked(AudioQueueBufferRef buffer) const;
  bool isRunningOnOwnThread() const;

  AudioHardwareSimulation& hardware_;
  const std::uint64_t serial_;
  const AudioQueueInputCallback callback_;
  void* const userData_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mutex_;
  AudioQueueState state_ = AudioQueueState::created;
  std::optional<std::string> deviceUID_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::deque<Buffer*> enqueued_;
  std::vector<std::uint32_t> callCounts_;
  std::uint64_t deliveredBuffers_ = 0;
  double sampleTime_ = 0;
  Task runner_;
  // Bumped by every start and stop, so a runner of an earlier start ends.
  std::uint64_t runGeneration_ = 0;
  bool freeBuffersAfterCallback_ = false;
  // Callbacks under way: a runner stopped from its own callback may overlap the next one.
  int callbacksRunning_ = 0;
  std::condition_variable callbackEnded_;
};

}  // namespace platform
