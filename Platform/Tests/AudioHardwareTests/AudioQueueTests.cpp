/*
 * Checks recording through audio queues on the simulated hardware. A queue is created, given three
 * buffers and started; the clock then fills one buffer per 50 ms and passes it to record, which
 * copies the samples into a Recorder and normally hands the buffer back for reuse. Under a
 * VirtualClock time moves only when a test advances it, so buffer counts are exact; the real-time
 * test waits on a condition variable instead. Clock and input source are set before the queue
 * starts, and a test waits for the sleeping recording thread before it advances the time.
 */
#include "AudioHardware/AudioQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "AudioHardware/AudioHardwareSimulation.h"
#include "Concurrency/VirtualClock.h"
#include "MediaIO/AVAudioFormat.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// 44,100 samples a second for 0.05 s are 2,205 samples, and at 2 bytes each that makes 4,410
// bytes.
constexpr std::uint32_t kBufferBytes = 4410;  // 50 ms

// 44,100 Hz mono signed 16-bit packed PCM, the one format the queues record.
AudioStreamBasicDescription engineFormat() {
  return AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 44100, 1, true)
      ->streamDescription();
}

// What the input callback saw, and what it should do next.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::int16_t>> buffers;
  std::vector<double> sampleTimes;
  std::thread::id thread;
  // When false, record keeps each buffer, so the queue runs dry after those it was given at the
  // start.
  bool handBack = true;
  // Dispose of the queue from inside the callback of this buffer (1-based); 0 for never.
  std::size_t disposeAt = 0;
  // Starts as a value other than noErr, so a test that expects noErr fails if the dispose was
  // never reached.
  OSStatus disposeStatus = 1;
};

// Runs on the queue's thread, not the test's. The samples are copied because the buffer may be
// filled again as soon as it is handed back.
void record(void* userData, AudioQueueRef queue, AudioQueueBufferRef buffer,
            const AudioTimeStamp* startTime, std::uint32_t, const AudioStreamPacketDescription*) {
  auto* recorder = static_cast<Recorder*>(userData);
  std::unique_lock lock(recorder->mutex);
  const auto* samples = static_cast<const std::int16_t*>(buffer->mAudioData);
  // The byte size covers what was captured, not the capacity, so an empty capture adds an empty
  // vector and still counts as a buffer.
  recorder->buffers.emplace_back(samples, samples + buffer->mAudioDataByteSize / 2);
  recorder->sampleTimes.push_back(startTime->mSampleTime);
  recorder->thread = std::this_thread::get_id();
  recorder->changed.notify_all();
  // The size is compared after the new buffer is added, so it is at least 1 and a disposeAt of 0
  // never matches.
  if (recorder->buffers.size() == recorder->disposeAt) {
    // No lock is held during the call into the queue, and it is taken again before the status is
    // written. The early return skips the hand-back, since the buffer's queue has been disposed
    // of.
    lock.unlock();
    OSStatus status = AudioQueueDispose(queue, true);
    lock.lock();
    recorder->disposeStatus = status;
    return;
  }
  if (recorder->handBack) AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
}

class AudioQueueTests : public ::testing::Test {
 protected:
  void SetUp() override {
    hardware().reset();
    hardware().addDevice({.uid = "mic", .name = "Mic", .inputChannels = 1});
    hardware().addDevice({.uid = "speakers", .name = "Speakers", .outputChannels = 2});
    // A new queue records from the default input unless a test sets another device, so each test
    // starts with the microphone as its source.
    hardware().setDefaultInputDevice("mic");
  }
  void TearDown() override { hardware().reset(); }
  static AudioHardwareSimulation& hardware() { return AudioHardwareSimulation::shared(); }

  // A queue with three 50 ms buffers enqueued, not started.
  AudioQueueRef makeQueue(Recorder& recorder) {
    AudioStreamBasicDescription format = engineFormat();
    AudioQueueRef queue = nullptr;
    // The recorder goes in as a bare pointer, so it must outlive the queue. The run loop stays
    // null because any other value is refused.
    EXPECT_EQ(AudioQueueNewInput(&format, record, &recorder, nullptr, nullptr, 0, &queue), noErr);
    for (int i = 0; i < 3; ++i) {
      AudioQueueBufferRef buffer = nullptr;
      EXPECT_EQ(AudioQueueAllocateBuffer(queue, kBufferBytes, &buffer), noErr);
      EXPECT_EQ(AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr), noErr);
    }
    return queue;
  }
};

// Counts up from 0 in each device's own sequence, so buffers show where they came from.
AudioHardwareSimulation::InputSource ramp(std::int16_t base) {
  // The counter is shared, so copies of the returned function continue one sequence. It starts at
  // base, which lets the first sample tell two devices apart, and wraps after 32,767: from 0 that
  // is within the fifteenth buffer of 2,205 samples.
  auto next = std::make_shared<std::int16_t>(base);
  return [next](std::span<std::int16_t> samples) {
    for (auto& sample : samples) sample = (*next)++;
    return samples.size();
  };
}

TEST_F(AudioQueueTests, DeliversOneBufferPerBufferDurationOfTheVirtualClock) {
  auto clock = std::make_shared<VirtualClock>();
  hardware().setClock(clock);
  hardware().setInputSource("mic", ramp(0));
  Recorder recorder;
  AudioQueueRef queue = makeQueue(recorder);
  ASSERT_EQ(AudioQueueStart(queue, nullptr), noErr);
  // The recording thread must be asleep on the clock before time moves, or the advance could pass
  // before its first deadline is set.
  clock->waitForSleepers(1);
  clock->advance(49ms);
  EXPECT_TRUE(recorder.buffers.empty());
  clock->advance(1ms);
  // Together with the millisecond before it, this reaches 150 ms and so completes the second and
  // third periods in one step.
  clock->advance(100ms);
  ASSERT_EQ(recorder.buffers.size(), 3u);
  EXPECT_EQ(recorder.buffers[0].size(), 2205u);
  EXPECT_EQ(recorder.buffers[0][0], 0);
  // Two buffers of 2,205 samples come first, so the third starts at 4,410, both in the ramp and in
  // the sample times.
  EXPECT_EQ(recorder.buffers[2][0], 4410);
  EXPECT_EQ(recorder.sampleTimes, (std::vector<double>{0, 2205, 4410}));
  EXPECT_NE(recorder.thread, std::this_thread::get_id());

  ASSERT_EQ(AudioQueueStop(queue, true), noErr);
  // Another second would be twenty periods, yet a stopped queue delivers nothing more.
  clock->advance(1s);
  EXPECT_EQ(recorder.buffers.size(), 3u);
  ASSERT_EQ(AudioQueueDispose(queue, true), noErr);
  // The simulation's record of a queue outlives the queue, so its final state and buffer count can
  // still be read.
  auto records = hardware().audioQueueRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, AudioQueueState::disposed);
  EXPECT_EQ(records[0].deliveredBuffers, 3u);
  EXPECT_EQ(AudioQueueStart(queue, nullptr), kAudioQueueErr_InvalidQueue);
}

TEST_F(AudioQueueTests, RecordsInRealTimeWithTheRealClock) {
  hardware().setInputSource("mic", ramp(100));
  Recorder recorder;
  AudioQueueRef queue = makeQueue(recorder);
  ASSERT_EQ(AudioQueueStart(queue, nullptr), noErr);
  {
    std::unique_lock lock(recorder.mutex);
    // The queue owns three buffers, so a fourth delivery proves that one was handed back and
    // filled again.
    recorder.changed.wait(lock, [&] { return recorder.buffers.size() >= 4; });
  }
  ASSERT_EQ(AudioQueueDispose(queue, true), noErr);
  std::lock_guard lock(recorder.mutex);
  // The fourth buffer starts at 100 + 6,615 = 6,715, which holds only if no samples were lost or
  // repeated between buffers.
  EXPECT_EQ(recorder.buffers[3][0], 100 + 3 * 2205);
}

TEST_F(AudioQueueTests, CurrentDeviceMustBeAnInputAndChoosesTheSource) {
  hardware().addDevice({.uid = "usb", .name = "USB", .inputChannels = 1});
  hardware().setInputSource("mic", ramp(0));
  hardware().setInputSource("usb", ramp(-1000));
  auto clock = std::make_shared<VirtualClock>();
  hardware().setClock(clock);
  Recorder recorder;
  AudioQueueRef queue = makeQueue(recorder);

  CFStringHolder uid;
  std::uint32_t size = sizeof(CFStringRef);
  ASSERT_EQ(AudioQueueGetProperty(queue, kAudioQueueProperty_CurrentDevice, uid.out(), &size),
            noErr);
  EXPECT_EQ(uid.string(), "mic");
  // An output-only device gets the same error as a UID that belongs to no device.
  for (const char* refused : {"speakers", "missing", ""}) {
    SCOPED_TRACE(refused);
    CFStringHolder name(refused);
    // The property's value is the reference, so the call takes the address of this variable and
    // the size of a pointer, not the characters.
    CFStringRef ref = name.get();
    EXPECT_EQ(AudioQueueSetProperty(queue, kAudioQueueProperty_CurrentDevice, &ref, sizeof ref),
              kAudioQueueErr_InvalidDevice);
  }
  CFStringHolder usb("usb");
  CFStringRef ref = usb.get();
  ASSERT_EQ(AudioQueueSetProperty(queue, kAudioQueueProperty_CurrentDevice, &ref, sizeof ref),
            noErr);
  ASSERT_EQ(AudioQueueGetProperty(queue, kAudioQueueProperty_CurrentDevice, uid.out(), &size),
            noErr);
  EXPECT_EQ(uid.string(), "usb");
  EXPECT_EQ(hardware().audioQueueRecords()[0].deviceUID, "usb");

  ASSERT_EQ(AudioQueueStart(queue, nullptr), noErr);
  clock->waitForSleepers(1);
  clock->advance(50ms);
  ASSERT_EQ(recorder.buffers.size(), 1u);
  // The microphone's ramp would start at 0, so -1000 shows that the samples come from the newly
  // chosen device.
  EXPECT_EQ(recorder.buffers[0][0], -1000);
  AudioQueueDispose(queue, true);
}

TEST_F(AudioQueueTests, RefusesOtherFormatsAndRunLoops) {
  Recorder recorder;
  AudioQueueRef queue = nullptr;
  AudioStreamBasicDescription format = engineFormat();
  // Any non-null pointer will do as a run loop here, as the call is expected to refuse it.
  int runLoop = 0;
  EXPECT_EQ(AudioQueueNewInput(&format, record, &recorder, &runLoop, nullptr, 0, &queue),
            kAudioQueueErr_InvalidParameter);
  format.mSampleRate = 48000;
  EXPECT_EQ(AudioQueueNewInput(&format, record, &recorder, nullptr, nullptr, 0, &queue),
            kAudioFormatUnsupportedDataFormatError);
  // The format is built afresh so that the sample rate is 44,100 again and the flags alone cause
  // the next refusal.
  format = engineFormat();
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  EXPECT_EQ(AudioQueueNewInput(&format, record, &recorder, nullptr, nullptr, 0, &queue),
            kAudioFormatUnsupportedDataFormatError);
  EXPECT_EQ(queue, nullptr);
  EXPECT_TRUE(hardware().audioQueueRecords().empty());
}

TEST_F(AudioQueueTests, ChosenResultsFailCallsAndFailedHandBacksKeepTheQueueGoing) {
  auto clock = std::make_shared<VirtualClock>();
  hardware().setClock(clock);
  std::mutex mutex;
  std::vector<AudioQueueCall> calls;
  // The function is consulted for each queue call and its result becomes that call's result. It
  // locks because hand-backs come from the recording thread while the other calls come from the
  // test.
  hardware().setAudioQueueResults([&](const AudioQueueCall& call) -> OSStatus {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    // A failed creation uses up a serial number too, so the queue that succeeds afterwards has
    // serial 2.
    if (call.operation == AudioQueueOperation::newInput && call.queueSerial == 1) return -1;
    return call.isHandBack ? -2 : noErr;
  });
  Recorder recorder;
  AudioStreamBasicDescription format = engineFormat();
  AudioQueueRef queue = nullptr;
  EXPECT_EQ(AudioQueueNewInput(&format, record, &recorder, nullptr, nullptr, 0, &queue), -1);
  EXPECT_EQ(queue, nullptr);
  queue = makeQueue(recorder);
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(AudioQueueStart(queue, nullptr), noErr);
  clock->waitForSleepers(1);
  clock->advance(500ms);
  // Ten periods of 50 ms are all served with three buffers although every hand-back reports -2, so
  // a buffer with a failed hand-back still returns to use.
  EXPECT_EQ(recorder.buffers.size(), 10u);
  AudioQueueDispose(queue, true);

  std::lock_guard lock(mutex);
  // The failed creation, the creation, three allocations and enqueues, the start, hand-backs.
  ASSERT_GE(calls.size(), 10u);
  EXPECT_EQ(calls[1].operation, AudioQueueOperation::newInput);
  EXPECT_EQ(calls[1].queueSerial, 2u);
  EXPECT_EQ(calls[3].operation, AudioQueueOperation::enqueueBuffer);
  EXPECT_FALSE(calls[3].isHandBack);
  // Calls 0 and 1 are the two creations, 2 to 7 the three pairs of allocation and enqueue, 8 the
  // start, and 9 the first hand-back. Its callIndex is 3 because the enqueues are counted from 0
  // and three came before it.
  EXPECT_EQ(calls[8].operation, AudioQueueOperation::start);
  EXPECT_EQ(calls[9].operation, AudioQueueOperation::enqueueBuffer);
  EXPECT_EQ(calls[9].callIndex, 3u);
  EXPECT_TRUE(calls[9].isHandBack);
}

TEST_F(AudioQueueTests, EmptyCapturesAndOverrunsAsTheSourceAndClientMakeThem) {
  auto clock = std::make_shared<VirtualClock>();
  hardware().setClock(clock);
  hardware().setInputSource("mic", [](std::span<std::int16_t>) { return std::size_t{0}; });
  Recorder recorder;
  recorder.handBack = false;
  AudioQueueRef queue = makeQueue(recorder);
  ASSERT_EQ(AudioQueueStart(queue, nullptr), noErr);
  clock->waitForSleepers(1);
  // Three buffers, never handed back: the later periods find none and are lost.
  clock->advance(500ms);
  // Ten periods pass but only three buffers exist. A source that yields no samples still uses up a
  // buffer for each callback.
  ASSERT_EQ(recorder.buffers.size(), 3u);
  EXPECT_TRUE(recorder.buffers[0].empty());
  AudioQueueDispose(queue, true);
}

TEST_F(AudioQueueTests, DisposingFromInsideTheCallbackEndsTheQueue) {
  auto clock = std::make_shared<VirtualClock>();
  hardware().setClock(clock);
  Recorder recorder;
  recorder.disposeAt = 2;
  AudioQueueRef queue = makeQueue(recorder);
  ASSERT_EQ(AudioQueueStart(queue, nullptr), noErr);
  clock->waitForSleepers(1);
  // Twenty periods would fit in this second, but delivery ends with the second buffer, whose
  // callback disposes of the queue.
  clock->advance(1s);
  EXPECT_EQ(recorder.buffers.size(), 2u);
  EXPECT_EQ(recorder.disposeStatus, noErr);
  EXPECT_EQ(hardware().audioQueueRecords()[0].state, AudioQueueState::disposed);
  // The queue is already gone, so a second dispose is refused instead of being quietly accepted.
  EXPECT_EQ(AudioQueueDispose(queue, true), kAudioQueueErr_InvalidQueue);
}

}  // namespace
