/*
 * Runs one simulated input queue. Clients allocate buffers and enqueue them; start launches a
 * runner task that sleeps for one buffer duration at a time, takes the oldest enqueued buffer,
 * fills it from the hardware's input and passes it to the callback, which may enqueue it again.
 * One mutex guards the state shared by callers and runner, and it is not held while the input
 * source or the callback runs. A run generation tells an outdated runner to leave, and a
 * thread-local mark tells stop and dispose that they were called from inside the callback.
 */
#include "AudioHardware/SimulatedAudioQueue.h"

#include <algorithm>
#include <span>

#include "AudioHardware/AudioHardwareSimulation.h"
#include "Concurrency/Activity.h"
#include "Foundation/Error.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/Scenario.h"

namespace platform {

namespace {

constexpr std::int64_t kSampleRate = 44100;
// Before any buffer exists the runner still needs a period to wait for.
constexpr std::size_t kSamplesWithoutBuffers = 441;

// The queue whose runner the calling thread is.
thread_local const SimulatedAudioQueue* tRunningQueue = nullptr;

std::size_t operationIndex(AudioQueueOperation operation) {
  return static_cast<std::size_t>(operation);
}

// Tells the scenario's journal that a queue began or ended recording, so that a test can watch
// the capture of a process from outside.
void recordRunning(std::uint64_t serial, const std::optional<std::string>& device, bool running) {
  JSONWriter line(JSONWriter::Options{.escapesSlashes = false});
  line.beginObject().key("event").string("audioQueue");
  line.key("serial").number(std::to_string(serial)).key("device");
  if (device) {
    line.string(*device);
  } else {
    line.null();
  }
  line.key("running").boolean(running).endObject();
  Scenario::record(line.text());
}

}  // namespace

// The call counters rely on dispose staying the last enumerator: its index 6 gives seven slots,
// one per operation.
SimulatedAudioQueue::SimulatedAudioQueue(AudioHardwareSimulation& hardware, std::uint64_t serial,
                                         AudioQueueInputCallback callback, void* userData,
                                         std::shared_ptr<Clock> clock)
    : hardware_(hardware),
      serial_(serial),
      callback_(callback),
      userData_(userData),
      clock_(std::move(clock)),
      callCounts_(operationIndex(AudioQueueOperation::dispose) + 1, 0) {}

SimulatedAudioQueue::~SimulatedAudioQueue() = default;

AudioQueueRecord SimulatedAudioQueue::record() const {
  std::lock_guard lock(mutex_);
  return {serial_, deviceUID_, state_, static_cast<std::uint32_t>(buffers_.size()),
          deliveredBuffers_};
}

std::uint32_t SimulatedAudioQueue::countCall(AudioQueueOperation operation) {
  std::lock_guard lock(mutex_);
  return callCounts_[operationIndex(operation)]++;
}

bool SimulatedAudioQueue::isDisposed() const {
  std::lock_guard lock(mutex_);
  return state_ == AudioQueueState::disposed;
}

void SimulatedAudioQueue::setCurrentDevice(std::string uid) {
  std::lock_guard lock(mutex_);
  deviceUID_ = std::move(uid);
}

std::optional<std::string> SimulatedAudioQueue::currentDevice() const {
  std::lock_guard lock(mutex_);
  return deviceUID_;
}

AudioQueueBufferRef SimulatedAudioQueue::allocateBuffer(std::uint32_t byteSize) {
  std::lock_guard lock(mutex_);
  auto buffer = std::make_unique<Buffer>();
  buffer->bytes.resize(byteSize);
  buffer->buffer.mAudioDataBytesCapacity = byteSize;
  buffer->buffer.mAudioData = buffer->bytes.data();
  // The vector owns each buffer through a pointer, so the address returned here stays valid when
  // later allocations make the vector grow. The buffer receives no audio until it is enqueued.
  buffers_.push_back(std::move(buffer));
  return &buffers_.back()->buffer;
}

// The caller holds the mutex. Only addresses are compared, so a pointer that this queue does not
// own is never dereferenced and yields null.
SimulatedAudioQueue::Buffer* SimulatedAudioQueue::findLocked(AudioQueueBufferRef buffer) const {
  auto found = std::find_if(buffers_.begin(), buffers_.end(),
                            [&](const auto& candidate) { return &candidate->buffer == buffer; });
  return found == buffers_.end() ? nullptr : found->get();
}

bool SimulatedAudioQueue::ownsBuffer(AudioQueueBufferRef buffer) const {
  std::lock_guard lock(mutex_);
  return findLocked(buffer) != nullptr;
}

bool SimulatedAudioQueue::isHandBack(AudioQueueBufferRef buffer) const {
  std::lock_guard lock(mutex_);
  const Buffer* found = findLocked(buffer);
  return found && found->filled;
}

void SimulatedAudioQueue::enqueue(AudioQueueBufferRef buffer) {
  std::lock_guard lock(mutex_);
  Buffer* found = findLocked(buffer);
  if (!found) return;
  found->filled = false;
  enqueued_.push_back(found);
}

void SimulatedAudioQueue::start() {
  std::lock_guard lock(mutex_);
  if (state_ == AudioQueueState::running || state_ == AudioQueueState::disposed) return;
  state_ = AudioQueueState::running;
  std::uint64_t generation = ++runGeneration_;
  // The first buffer is due one buffer duration after the start, whenever the runner gets going.
  Clock::Instant startedAt = clock_->now();
  // The task holds a shared pointer to the queue, so the queue outlives its runner. The
  // thread-local mark is set around the run for isRunningOnOwnThread to test.
  runner_ = Task([self = shared_from_this(), generation, startedAt] {
    tRunningQueue = self.get();
    self->run(generation, startedAt);
    tRunningQueue = nullptr;
  });
  recordRunning(serial_, deviceUID_, true);
}

// The task is copied under the lock but awaited outside it, because the runner takes the same
// mutex and could not finish while this thread held it.
void SimulatedAudioQueue::stop() {
  Task runner;
  std::optional<std::string> device;
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == AudioQueueState::running) {
      state_ = AudioQueueState::stopped;
      ++runGeneration_;
      stopping = true;
      device = deviceUID_;
    }
    // Taken even when the queue is already stopped, so a repeated stop from another thread also
    // waits for the runner to end.
    runner = runner_;
  }
  if (!runner.isValid()) return;
  runner.cancel();
  // Inside the callback this wait would be for the calling thread itself and would never end.
  if (!isRunningOnOwnThread()) {
    // The runner is gone once it has returned from a callback under way and left its sleep.
    try {
      runner.value();
    } catch (...) {
      // An input source that threw ended the runner; the queue is stopped all the same.
    }
    // A callback that stopped and restarted the queue still runs on the old runner while `runner_`
    // names the new one, so the callback count has to reach zero too.
    std::unique_lock lock(mutex_);
    detail::blockingWait(lock, callbackEnded_, [&] { return callbacksRunning_ == 0; });
  }
  // Only the call that ended the running state writes the journal line, so repeated stops add
  // none.
  if (stopping) recordRunning(serial_, device, false);
}

void SimulatedAudioQueue::dispose() {
  stop();
  std::lock_guard lock(mutex_);
  state_ = AudioQueueState::disposed;
  // The callback still has its buffer in hand, so the runner frees the buffers after it returns.
  if (isRunningOnOwnThread()) {
    freeBuffersAfterCallback_ = true;
    return;
  }
  enqueued_.clear();
  buffers_.clear();
}

bool SimulatedAudioQueue::isRunningOnOwnThread() const { return tRunningQueue == this; }

Clock::Duration SimulatedAudioQueue::nextBufferDurationLocked() const {
  const Buffer* next = nullptr;
  if (!enqueued_.empty()) {
    next = enqueued_.front();
  } else if (!buffers_.empty()) {
    next = buffers_.front().get();
  }
  std::int64_t samples = next ? static_cast<std::int64_t>(next->bytes.size() / 2)
                              : static_cast<std::int64_t>(kSamplesWithoutBuffers);
  // Buffers hold 16-bit samples, so 882 bytes are 441 samples and last 441 * 1,000,000,000 / 44100
  // = 10,000,000 ns. The minimum of one sample keeps an empty buffer from giving a zero wait,
  // which would make the runner spin.
  return Clock::Duration(std::max<std::int64_t>(samples, 1) * 1'000'000'000 / kSampleRate);
}

void SimulatedAudioQueue::run(std::uint64_t generation, Clock::Instant startedAt) {
  Clock::Instant deadline = startedAt;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (runGeneration_ != generation) return;
      // Counts from the previous deadline and not from the time of waking, so a slow callback does
      // not push later buffers back.
      deadline = Clock::deadlineAfter(deadline, nextBufferDurationLocked());
    }
    try {
      clock_->sleepUntil(deadline);
    } catch (const CancellationError&) {
      return;
    }
    Buffer* buffer = nullptr;
    std::optional<std::string> uid;
    AudioTimeStamp stamp;
    {
      std::lock_guard lock(mutex_);
      // The queue may have been stopped or restarted during the sleep; the buffer then stays
      // enqueued for the next run.
      if (runGeneration_ != generation) return;
      // With no buffer enqueued, the audio of this period is lost, as on an overrun.
      if (enqueued_.empty()) continue;
      buffer = enqueued_.front();
      enqueued_.pop_front();
      buffer->filled = true;
      uid = deviceUID_;
      ++deliveredBuffers_;
      stamp.mSampleTime = sampleTime_;
      sampleTime_ += static_cast<double>(buffer->bytes.size() / 2);
      // Counted before the lock is released, so a stop on another thread sees this callback and
      // dispose cannot free the buffer under it.
      ++callbacksRunning_;
    }
    std::span<std::int16_t> samples(reinterpret_cast<std::int16_t*>(buffer->bytes.data()),
                                    buffer->bytes.size() / 2);
    // Limits the source's count to the room in the buffer. If it supplies 300 of 441 samples, the
    // callback sees 600 valid bytes.
    std::size_t filled = std::min(hardware_.captureInput(uid, samples), samples.size());
    buffer->buffer.mAudioDataByteSize = static_cast<std::uint32_t>(filled * 2);
    stamp.mHostTime = static_cast<std::uint64_t>(clock_->now().time_since_epoch().count());
    stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    callback_(userData_, this, &buffer->buffer, &stamp, 0, nullptr);
    std::lock_guard lock(mutex_);
    --callbacksRunning_;
    callbackEnded_.notify_all();
    if (freeBuffersAfterCallback_) {
      freeBuffersAfterCallback_ = false;
      enqueued_.clear();
      buffers_.clear();
    }
  }
}

}  // namespace platform
