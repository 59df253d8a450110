/*
 * Runs the system audio listener against simulated Core Audio taps, whose log of calls shows the
 * order in which the listener sets up and removes its tap, aggregate device and IO proc. The
 * hardware's clock stands still, so input cycles come from the tests alone, through deliverInput.
 * The listener handles them on its own queue, which is why tests poll with eventually() before
 * they check results. The tests cover failures at each step, the conversion to 44,100 Hz mono,
 * malformed input, and a stop that meets a cycle in progress.
 */
#include "AudioCapture/SystemAudioListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <numbers>
#include <chrono>
#include <thread>
#include <vector>

#include "AudioCapture/MergedAudioStreams.h"
#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/AudioHardwareTaps.h"
#include "AudioHardware/SimulatedSystemAudio.h"
#include "CaptureFakes.h"
#include "Concurrency/VirtualClock.h"
#include "Foundation/Error.h"
#include "Logging/LogCapture.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "RecordingCanceller.h"

namespace {

using namespace sablewick;
using namespace platform;
using Op = SystemAudioOperation;

// A 48 kHz stereo format of 32-bit floats, in either of the two channel layouts.
AudioStreamBasicDescription floatTapFormat(bool interleaved) {
  AudioStreamBasicDescription format;
  format.mSampleRate = 48000;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                        (interleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
  format.mBitsPerChannel = 32;
  format.mChannelsPerFrame = 2;
  format.mFramesPerPacket = 1;
  // Interleaved frames hold both channels, 8 bytes. Without interleaving each channel has its own
  // buffer, so the size describes one channel, 4 bytes.
  format.mBytesPerFrame = format.mBytesPerPacket = interleaved ? 8 : 4;
  return format;
}

// One IO cycle of stereo floats in the layout of `format`.
struct StereoCycle {
  // Owns the samples that the buffers in list point to, so it must live as long as list is used.
  // Moving a cycle keeps those pointers valid; a copy's list would still point into the original.
  std::vector<std::vector<float>> storage;
  AudioBufferList list;
};

// Both channels must have the same length, because right is indexed by the size of left. For 480
// frames this gives one buffer of 3,840 bytes when interleaved, or two of 1,920 otherwise.
StereoCycle stereoCycle(const std::vector<float>& left, const std::vector<float>& right,
                        bool interleaved) {
  StereoCycle cycle;
  if (interleaved) {
    std::vector<float> frames;
    for (std::size_t i = 0; i < left.size(); ++i) {
      frames.push_back(left[i]);
      frames.push_back(right[i]);
    }
    cycle.storage.push_back(std::move(frames));
  } else {
    cycle.storage = {left, right};
  }
  // The pointers are taken once storage is complete, since changing it later could invalidate
  // them.
  for (auto& samples : cycle.storage) {
    cycle.list.mBuffers.push_back({interleaved ? 2u : 1u,
                                   static_cast<std::uint32_t>(samples.size() * sizeof(float)),
                                   samples.data()});
  }
  return cycle;
}

// Cycles run on the listener's own queue: waits (at most 20 s) until `done` holds.
template <class Predicate>
bool eventually(Predicate done) {
  // Measured in real time, because the virtual clock stands still while the listener's queue runs
  // on a real thread.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // Returning false makes the caller's expectation fail instead of letting the test hang.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Drops everything but the operation, so that tests can compare the order of calls.
std::vector<Op> operations(const std::vector<SystemAudioCall>& calls) {
  std::vector<Op> result;
  for (const SystemAudioCall& call : calls) result.push_back(call.operation);
  return result;
}

class SystemAudioListenerTests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests call SetUp() again inside a loop, which clears injected failures, the tap format
    // and the recorded calls.
    hardware().reset();
    // The hardware's own cycles wait for a clock that never moves: the tests deliver theirs.
    hardware().setClock(clock_);
  }
  void TearDown() override { hardware().reset(); }
  static AudioHardwareSimulation& hardware() { return AudioHardwareSimulation::shared(); }
  static SimulatedSystemAudio& system() { return hardware().systemAudio(); }

  std::vector<std::string> logs(OSLogType type) const {
    std::vector<std::string> messages;
    for (const auto& record : log_.records()) {
      if (record.type == type && record.category == "SystemAudioListener") {
        messages.push_back(record.message);
      }
    }
    return messages;
  }

  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  LogCapture log_;
};

TEST_F(SystemAudioListenerTests, EachStartStepThatFailsIsReportedAndWhatItMadeIsRemoved) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string message;
    // The expected calls in order, clean-up included. Once the aggregate device exists, clean-up
    // begins with stopDevice even if the device never started; destroyIOProc appears only if an IO
    // proc was made.
    std::vector<Op> calls;
  };
  const Case cases[] = {
      {"tap", [] { system().setFailure(Op::createProcessTap, -10); },
       "Failed to create process tap: -10", {Op::createProcessTap}},
      {"tap format",
       [] { system().setTapFormatFailure(true, kAudioHardwareUnknownPropertyError); },
       "Error reading data size for tfmt/glob/main: 2003332927",
       {Op::createProcessTap, Op::destroyProcessTap}},
      {"aggregate device", [] { system().setFailure(Op::createAggregateDevice, -11); },
       "Failed to create aggregate device: -11",
       {Op::createProcessTap, Op::createAggregateDevice, Op::destroyProcessTap}},
      {"audio format",
       [] {
         AudioStreamBasicDescription format = floatTapFormat(true);
         format.mBitsPerChannel = 24;  // no sample type of the format layer
         system().setTapFormat(format);
       },
       "Failed to create audio format",
       {Op::createProcessTap, Op::createAggregateDevice, Op::stopDevice, Op::destroyAggregateDevice,
        Op::destroyProcessTap}},
      {"IO proc", [] { system().setFailure(Op::createIOProc, -12); },
       "Failed to create IO proc: -12",
       {Op::createProcessTap, Op::createAggregateDevice, Op::createIOProc, Op::stopDevice,
        Op::destroyAggregateDevice, Op::destroyProcessTap}},
      {"device start", [] { system().setFailure(Op::startDevice, -13); },
       "Failed to start device: -13",
       {Op::createProcessTap, Op::createAggregateDevice, Op::createIOProc, Op::startDevice,
        Op::stopDevice, Op::destroyIOProc, Op::destroyAggregateDevice, Op::destroyProcessTap}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Removes the failure that the previous case injected.
    SetUp();
    testCase.inject();
    // No factory is passed, so the session makes real listeners, and the error takes the same path
    // as in use.
    auto session = std::make_shared<MergedAudioStreams>(
        std::make_shared<sablewick::testing::FakeMicrophone>(),
        std::make_shared<sablewick::testing::RecordingCanceller>());
    std::vector<std::pair<std::string, std::string>> errors;
    session->start({}, nullptr, nullptr, [&](const std::string& code, const std::string& message) {
      errors.emplace_back(code, message);
    });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "SYSTEM_AUDIO_FAILED");
    EXPECT_EQ(errors[0].second, testCase.message);
    // The session released the listener at once, which removed everything in reverse order.
    std::vector<SystemAudioCall> calls = system().calls();
    EXPECT_EQ(operations(calls), testCase.calls);
    for (const SystemAudioCall& call : calls) {
      // Relies on the order of the enumeration, where the clean-up operations come after those of
      // the start.
      if (call.operation >= Op::stopDevice) {
        EXPECT_EQ(call.status, noErr);
      }
    }
    // Independent of the call log: the hardware itself must have nothing left.
    EXPECT_EQ(system().ioProcCount(), 0u);
    for (const auto& tap : system().processTaps()) EXPECT_TRUE(tap.destroyed);
    for (const auto& device : system().aggregateDevices()) EXPECT_TRUE(device.destroyed);
    session->stop();
  }
}

TEST_F(SystemAudioListenerTests, StartsAGlobalUnmutedTapOnAPrivateDeviceAndStopsInReverse) {
  auto listener = std::make_shared<SystemAudioListener>();
  std::atomic<int> firstCalls = 0;
  std::atomic<int> secondCalls = 0;
  listener->start([&](const Bytes&) { ++firstCalls; });
  ASSERT_EQ(system().processTaps().size(), 1u);
  const CATapDescription tap = system().processTaps()[0].description;
  // For an exclusive tap the process list names what to leave out, so an empty list captures every
  // process.
  EXPECT_TRUE(tap.isExclusive);
  EXPECT_TRUE(tap.processes.empty());
  EXPECT_FALSE(tap.isMono);
  EXPECT_EQ(tap.muteBehavior, CATapMuteBehavior::unmuted);
  ASSERT_EQ(system().aggregateDevices().size(), 1u);
  const CFDictionary device = system().aggregateDevices()[0].description;
  const std::string* uid = dictionaryValue<std::string>(device, kAudioAggregateDeviceUIDKey);
  // Asserted because the pointer is dereferenced below. It points into device, which must
  // therefore stay alive.
  ASSERT_TRUE(uid);
  // The round trip through UUID shows that the identifier is a well-formed UUID in its standard
  // spelling.
  EXPECT_EQ(UUID::fromString(*uid)->uuidString(), *uid);
  // The device's UID is new for each start, so the expected dictionary takes it from the actual
  // one. The tap list refers to the tap by the UUID in its description.
  CFDictionary expected{
      {kAudioAggregateDeviceNameKey, "SableWick-Audio-Tap"},
      {kAudioAggregateDeviceUIDKey, *uid},
      {kAudioAggregateDeviceIsPrivateKey, true},
      {kAudioAggregateDeviceIsStackedKey, false},
      {kAudioAggregateDeviceTapAutoStartKey, true},
      {kAudioAggregateDeviceTapListKey,
       CFArray{CFDictionary{{kAudioSubTapDriftCompensationKey, true},
                            {kAudioSubTapUIDKey, tap.uuid.uuidString()}}}}};
  EXPECT_EQ(device, expected);
  EXPECT_EQ(logs(OSLogType::info),
            std::vector<std::string>{"System audio capture started via CoreAudio tap"});

  // A start while active changes nothing and keeps the first handler.
  listener->start([&](const Bytes&) { ++secondCalls; });
  // Still the four calls of the first start: create the tap, the aggregate device and the IO proc,
  // then start the device.
  EXPECT_EQ(system().calls().size(), 4u);
  std::vector<float> silence(480, 0.0f);
  StereoCycle cycle = stereoCycle(silence, silence, true);
  ASSERT_EQ(system().deliverInput(cycle.list), 1u);
  EXPECT_TRUE(eventually([&] { return firstCalls == 1; }));
  listener->stop();
  EXPECT_EQ(secondCalls, 0);
  std::vector<SystemAudioCall> calls = system().calls();
  // Skips the four start calls and leaves those of stop(), which undo the start in reverse.
  EXPECT_EQ(operations({calls.begin() + 4, calls.end()}),
            (std::vector<Op>{Op::stopDevice, Op::destroyIOProc, Op::destroyAggregateDevice,
                             Op::destroyProcessTap}));
  EXPECT_EQ(logs(OSLogType::info).back(), "System audio capture stopped");
  listener->stop();  // nothing left: nothing happens
  EXPECT_EQ(system().calls().size(), 8u);

  // Started again, it makes a new tap and device.
  listener->start([](const Bytes&) {});
  EXPECT_EQ(system().processTaps().size(), 2u);
  // A new UUID proves that the first tap's description is not used again.
  EXPECT_NE(system().processTaps()[1].description.uuid, tap.uuid);
  listener.reset();  // releasing it stops it
  EXPECT_EQ(system().ioProcCount(), 0u);
  EXPECT_TRUE(system().processTaps()[1].destroyed);
}

TEST_F(SystemAudioListenerTests, TearDownFailuresAreLoggedAndTheRemainingStepsRun) {
  auto listener = std::make_shared<SystemAudioListener>();
  listener->start([](const Bytes&) {});
  for (Op op : {Op::stopDevice, Op::destroyIOProc, Op::destroyAggregateDevice, Op::destroyProcessTap}) {
    // Gives each step its own status, from -5 for stopDevice to -8 for destroyProcessTap, so every
    // log line can be matched to its step.
    system().setFailure(op, -1 - static_cast<int>(op));
  }
  listener->stop();
  EXPECT_EQ(logs(OSLogType::error),
            (std::vector<std::string>{"Failed to stop audio device: -5",
                                      "Failed to destroy device I/O proc: -6",
                                      "Failed to destroy aggregate device: -7",
                                      "Failed to destroy process tap: -8"}));
  EXPECT_EQ(logs(OSLogType::info).back(), "System audio capture stopped");
  // Four start calls and four failed removals, each tried once.
  EXPECT_EQ(system().calls().size(), 8u);
  // The hardware kept what it refused to remove; a stop has nothing left to try.
  for (int op = 0; op <= static_cast<int>(Op::destroyProcessTap); ++op) {
    // Without the injected failures another attempt would succeed and be recorded, so the
    // unchanged count shows that the listener has forgotten what it held.
    system().setFailure(static_cast<Op>(op), noErr);
  }
  listener->stop();
  EXPECT_EQ(system().calls().size(), 8u);
}

TEST_F(SystemAudioListenerTests, OutputCapacityIsTheRateRatioTimesTheFramesTruncated) {
  struct Case {
    double sourceRate;
    AVAudioFrameCount frames;
    AVAudioFrameCount capacity;
  };
  // 44,100 / 48,000 * 512 is 470.4 and gives 470. One frame at 96,000 gives 0.46 and so 0.
  for (Case testCase : {Case{48000, 480, 441}, Case{48000, 512, 470}, Case{44100, 441, 441},
                        Case{96000, 1, 0}}) {
    EXPECT_EQ(SystemAudioListener::outputCapacity(44100, testCase.sourceRate, testCase.frames),
              testCase.capacity)
        << testCase.frames;
  }
}

TEST_F(SystemAudioListenerTests, EveryChannelOfTheTapReachesTheMonoStream) {
  // Left 0.6 at 1 kHz, right 0.2 at 3 kHz: the mono mean holds 0.3 and 0.1.
  constexpr std::size_t kCycles = 100;
  // 10 ms at 48 kHz, which becomes 441 frames at 44,100 Hz.
  constexpr std::size_t kFrames = 480;
  std::vector<float> left = platform::testing::tone(1000, 48000, kCycles * kFrames, 0.6);
  std::vector<float> right = platform::testing::tone(3000, 48000, kCycles * kFrames, 0.2);
  for (bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "non-interleaved");
    // Each layout starts from fresh hardware, and the tap format must be set before the listener
    // reads it in start().
    SetUp();
    system().setTapFormat(floatTapFormat(interleaved));
    auto listener = std::make_shared<SystemAudioListener>();
    // The handler fills both vectors on the listener's queue while the test polls them.
    std::mutex mutex;
    std::vector<float> mono;
    std::vector<std::size_t> chunkBytes;
    listener->start([&](const Bytes& bytes) {
      std::lock_guard lock(mutex);
      chunkBytes.push_back(bytes.size());
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::int16_t sample;
        // Copying avoids reading a 16-bit value through a byte pointer that may not be aligned for
        // it.
        std::memcpy(&sample, bytes.data() + i, 2);
        mono.push_back(static_cast<float>(sample) / 32768.0f);
      }
    });
    for (std::size_t c = 0; c < kCycles; ++c) {
      // Cuts cycle c out of the whole tone, so that the phase runs on from one cycle to the next
      // and adds no clicks.
      auto at = [&](const std::vector<float>& samples) {
        return std::vector<float>(samples.begin() + c * kFrames, samples.begin() + (c + 1) * kFrames);
      };
      StereoCycle cycle = stereoCycle(at(left), at(right), interleaved);
      ASSERT_EQ(system().deliverInput(cycle.list), 1u);
    }
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return chunkBytes.size() == kCycles;
    }));
    // After stop() no further handler call comes, so the vectors can be read below without the
    // lock.
    listener->stop();
    ASSERT_EQ(chunkBytes.size(), kCycles);
    // 441 frames of two bytes are the most that one cycle of 480 frames can give.
    for (std::size_t bytes : chunkBytes) EXPECT_LE(bytes, 882u);
    // The resampler's delay holds back a little; nearly all of the 4,410 frames come out.
    EXPECT_GT(mono.size(), kCycles * 441 * 9 / 10);
    // The second half leaves out the stretch in which the resampler settles.
    std::vector<float> steady(mono.begin() + static_cast<std::ptrdiff_t>(mono.size() / 2), mono.end());
    // Taking the left channel alone would give 0.6 here and nothing at 3 kHz, so the two checks
    // together prove the mix.
    EXPECT_NEAR(platform::testing::toneAmplitude(steady, 1000, 44100), 0.3, 0.02);
    EXPECT_NEAR(platform::testing::toneAmplitude(steady, 3000, 44100), 0.1, 0.02);
  }
}

TEST_F(SystemAudioListenerTests, ChunksShorterThanAFrameOrWithoutDataAreDropped) {
  auto listener = std::make_shared<SystemAudioListener>();
  std::atomic<int> calls = 0;
  listener->start([&](const Bytes&) { ++calls; });
  float sample[2] = {0.5f, 0.5f};
  AudioBufferList shortList;
  // One byte short of a stereo float frame, which takes 8.
  shortList.mBuffers = {{2, 7, sample}};
  AudioBufferList noData;
  // Claims 480 frames but has no memory behind them, so it must be dropped before anything reads
  // it.
  noData.mBuffers = {{2, 3840, nullptr}};
  AudioBufferList empty;
  float frame[2] = {0.0f, 0.0f};
  AudioBufferList oneFrame;
  oneFrame.mBuffers = {{2, 8, frame}};
  // The valid list goes last: once its callback has come, the three before it have already been
  // passed over.
  for (const AudioBufferList* list : {&shortList, &noData, &empty, &oneFrame}) {
    system().deliverInput(*list);
  }
  // Only the last is audio; it comes out, even if the resampler has nothing for it yet.
  EXPECT_TRUE(eventually([&] { return calls == 1; }));
  listener->stop();
  EXPECT_EQ(calls, 1);
}

// The handler blocks until the test releases it, which holds one cycle in flight while a second
// waits in the queue and another thread calls stop().
TEST_F(SystemAudioListenerTests, StopWaitsForACycleInFlightAndCyclesQueuedBehindItAreDropped) {
  auto listener = std::make_shared<SystemAudioListener>();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  std::atomic<int> calls = 0;
  listener->start([&](const Bytes&) {
    ++calls;
    std::unique_lock lock(mutex);
    entered = true;
    // One condition variable serves both directions: entered wakes the test, and release wakes the
    // handler.
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  std::vector<float> tone = platform::testing::tone(440, 48000, 480);
  StereoCycle cycle = stereoCycle(tone, tone, true);
  ASSERT_EQ(system().deliverInput(cycle.list), 1u);
  {
    std::unique_lock lock(mutex);
    // With the predicate, the wait also ends if the handler got here first and its notification
    // has passed.
    changed.wait(lock, [&] { return entered; });
  }
  ASSERT_EQ(system().deliverInput(cycle.list), 1u);  // queued behind the one in flight

  std::atomic<bool> stopReturned = false;
  // On a thread of its own, because stop() blocks until the handler returns, and this thread has
  // to release it.
  std::thread stopper([&] {
    listener->stop();
    stopReturned = true;
  });
  // Once the tap is gone, stop() has set `stopped`; it must wait for the cycle in flight.
  EXPECT_TRUE(eventually([&] { return system().calls().back().operation == Op::destroyProcessTap; }));
  // Gives a stop() that did not wait 100 ms of real time to return and be noticed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!stopReturned && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(stopReturned);
  {
    std::lock_guard lock(mutex);
    // Set under the lock, so the handler cannot miss the notification between checking release and
    // going to sleep.
    release = true;
    changed.notify_all();
  }
  stopper.join();
  // The second cycle was still queued when stop() took effect, so it never reaches the handler.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
