/*
 * Runs the microphone capture on simulated audio hardware whose virtual clock the tests advance by
 * one 50 ms buffer period at a time. The two input devices deliver different constant samples, so
 * the first sample of a chunk tells which device it came from. Tests make chosen audio queue calls
 * fail and then read the hardware's queue records and the log to see whether the capture restarted
 * its queue, gave up or stayed idle. The last test runs restarts, device changes and stops against
 * each other on several tasks.
 */
#include "AudioCapture/MicrophoneCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/AudioQueue.h"
#include "Concurrency/Task.h"
#include "Concurrency/VirtualClock.h"
#include "Logging/LogCapture.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using sablewick::Bytes;
using sablewick::MicrophoneCapture;

// Collects what the capture hands over.
struct Received {
  // Guards both vectors, because the handler may run on another thread than the test.
  std::mutex mutex;
  std::vector<Bytes> chunks;
  std::vector<std::int16_t> firstSamples;

  sablewick::AudioDataHandler handler() {
    // Holds a pointer to this object, so a capture must be stopped or given another handler before
    // the object goes away.
    return [this](const Bytes& bytes) {
      std::lock_guard lock(mutex);
      chunks.push_back(bytes);
      // Samples are little-endian: the bytes 0xE8 and 0x03 give 1000. Reading two bytes relies on
      // the capture not handing over empty chunks.
      firstSamples.push_back(static_cast<std::int16_t>(bytes[0] | bytes[1] << 8));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return chunks.size();
  }
};

class MicrophoneCaptureTests : public ::testing::Test {
 protected:
  // The built-in input is the default and delivers 1000; "usb" has to be selected and delivers
  // 2000. The speakers have no input channels.
  void SetUp() override {
    hardware().reset();
    hardware().setClock(clock);
    hardware().addDevice({.uid = "builtin", .name = "Built-in", .inputChannels = 1});
    hardware().addDevice({.uid = "usb", .name = "USB", .inputChannels = 1});
    hardware().addDevice({.uid = "speakers", .name = "Speakers", .outputChannels = 2});
    hardware().setDefaultInputDevice("builtin");
    hardware().setInputSource("builtin", constant(1000));
    hardware().setInputSource("usb", constant(2000));
  }
  void TearDown() override { hardware().reset(); }
  static AudioHardwareSimulation& hardware() { return AudioHardwareSimulation::shared(); }

  // The return value is the number of samples written; a source that returns 0 yields an empty
  // buffer.
  static AudioHardwareSimulation::InputSource constant(std::int16_t value) {
    return [value](std::span<std::int16_t> samples) {
      std::fill(samples.begin(), samples.end(), value);
      return samples.size();
    };
  }

  // Advances the clock by `buffers` buffer periods of 50 ms, one at a time.
  void deliver(int buffers) {
    for (int i = 0; i < buffers; ++i) {
      // Advancing before the hardware sleeps on the clock would wake nobody, and the period would
      // pass without a buffer.
      clock->waitForSleepers(1);
      clock->advance(50ms);
    }
  }

  // Fails the hand-backs for which `fails(queueSerial, handBackIndex)` holds.
  void failHandBacks(std::function<bool(std::uint64_t, std::uint32_t)> fails) {
    // The predicate is captured by value because the hardware keeps calling it after this method
    // has returned.
    hardware().setAudioQueueResults([fails](const AudioQueueCall& call) -> OSStatus {
      bool handBack = call.operation == AudioQueueOperation::enqueueBuffer && call.isHandBack;
      // The first three enqueues of a queue put its buffers in; the rest are hand-backs.
      return handBack && fails(call.queueSerial, call.callIndex - 3) ? -1 : noErr;
    });
  }

  std::vector<std::string> messages(OSLogType type) const {
    std::vector<std::string> result;
    for (const auto& record : log.records()) {
      if (record.type == type && record.category == "MicrophoneCapture") {
        result.push_back(record.message);
      }
    }
    return result;
  }

  // One state per queue ever built since the last reset, oldest first, so replaced queues stay
  // visible.
  std::vector<AudioQueueState> queueStates() const {
    std::vector<AudioQueueState> states;
    for (const auto& record : hardware().audioQueueRecords()) states.push_back(record.state);
    return states;
  }

  LogCapture log;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Received received;
};

TEST_F(MicrophoneCaptureTests, RecordsFiftyMillisecondChunksUntilStopped) {
  MicrophoneCapture capture;
  capture.start(received.handler());
  EXPECT_TRUE(capture.isRecording());
  deliver(3);
  ASSERT_EQ(received.count(), 3u);
  // 50 ms at 44,100 Hz are 2,205 samples of two bytes.
  EXPECT_EQ(received.chunks[0].size(), 4410u);
  EXPECT_EQ(received.firstSamples[0], 1000);
  EXPECT_EQ(messages(OSLogType::info),
            std::vector<std::string>{"Mic capture started | device=default"});
  auto records = hardware().audioQueueRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bufferCount, 3u);
  // Without a selection no device is set on the queue, which then records from the default input.
  EXPECT_FALSE(records[0].deviceUID);

  // A second start hands the stream to the new handler without a new queue.
  Received later;
  capture.start(later.handler());
  deliver(1);
  EXPECT_EQ(received.count(), 3u);
  EXPECT_EQ(later.count(), 1u);
  EXPECT_EQ(hardware().audioQueueRecords().size(), 1u);

  capture.stop();
  EXPECT_FALSE(capture.isRecording());
  EXPECT_EQ(queueStates(), std::vector<AudioQueueState>{AudioQueueState::disposed});
  // Twenty buffer periods pass, yet no chunk may arrive after stop().
  clock->advance(1s);
  EXPECT_EQ(later.count(), 1u);
}

TEST_F(MicrophoneCaptureTests, NineFailedHandBacksThenASuccessClearTheCount) {
  // Nine failures, a success, nine failures: never ten in a row.
  failHandBacks([](std::uint64_t, std::uint32_t index) { return index != 9 && index < 19; });
  MicrophoneCapture capture;
  capture.start(received.handler());
  deliver(25);
  // A chunk reaches the handler even when handing its buffer back fails, so the 18 failures lose
  // no audio.
  EXPECT_EQ(received.count(), 25u);
  EXPECT_EQ(hardware().audioQueueRecords().size(), 1u);
  EXPECT_TRUE(messages(OSLogType::error).empty());
  capture.stop();
}

TEST_F(MicrophoneCaptureTests, TenFailedHandBacksRestartTheQueueOnTheSameDevice) {
  // Queue 1 fails ten times; queue 2 fails nine times, then works.
  failHandBacks([](std::uint64_t serial, std::uint32_t index) {
    // Index 9 is queue 1's tenth failure and triggers the restart. Queue 2 stops one failure short
    // of that.
    return serial == 1 ? index < 10 : index < 9;
  });
  MicrophoneCapture capture;
  capture.setDeviceUID("usb");
  capture.start(received.handler());
  deliver(30);
  auto records = hardware().audioQueueRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].state, AudioQueueState::disposed);
  EXPECT_EQ(records[1].state, AudioQueueState::running);
  EXPECT_EQ(records[1].deviceUID, "usb");
  EXPECT_EQ(messages(OSLogType::error),
            std::vector<std::string>{"Too many buffer failures (10), restarting (attempt 1/3)"});
  EXPECT_EQ(messages(OSLogType::info),
            (std::vector<std::string>{"Mic capture started | device=usb",
                                      "Mic capture started | device=usb"}));
  // Ten chunks come from the first queue and twenty from its replacement, so the restart loses
  // none.
  EXPECT_EQ(received.count(), 30u);
  EXPECT_EQ(received.firstSamples.back(), 2000);
  capture.stop();
  EXPECT_EQ(queueStates(),
            (std::vector<AudioQueueState>{AudioQueueState::disposed, AudioQueueState::disposed}));
}

TEST_F(MicrophoneCaptureTests, GivesUpAfterThreeRestartsAndKeepsTheFailingQueue) {
  failHandBacks([](std::uint64_t, std::uint32_t) { return true; });
  MicrophoneCapture capture;
  capture.start(received.handler());
  // Queues 1 to 3 are each replaced after ten failures. Queue 4 reaches its tenth at buffer 40 and
  // its eleventh at buffer 41; both log that the capture gives up, which makes two such messages.
  deliver(41);
  std::vector<std::string> expected = {
      "Too many buffer failures (10), restarting (attempt 1/3)",
      "Too many buffer failures (10), restarting (attempt 2/3)",
      "Too many buffer failures (10), restarting (attempt 3/3)",
      "Buffer failures persist after 3 restarts, giving up",
      "Buffer failures persist after 3 restarts, giving up",
  };
  EXPECT_EQ(messages(OSLogType::error), expected);
  EXPECT_EQ(queueStates(),
            (std::vector<AudioQueueState>{AudioQueueState::disposed, AudioQueueState::disposed,
                                          AudioQueueState::disposed, AudioQueueState::running}));
  // Giving up ends the restarts, not the recording: the last queue keeps running.
  EXPECT_TRUE(capture.isRecording());

  // A new start allows three restarts again.
  capture.start(received.handler());
  deliver(1);
  // Starting again resets the number of restarts but not the run of failures. Queue 4 had failed
  // 11 times, so its next failure is the 12th.
  EXPECT_EQ(messages(OSLogType::error).back(),
            "Too many buffer failures (12), restarting (attempt 1/3)");
  capture.stop();
}

TEST_F(MicrophoneCaptureTests, DeviceSelectionRebuildsOnlyWhenItChangesWhileRecording) {
  MicrophoneCapture capture;
  capture.setDeviceUID("usb");  // while idle: kept for the start
  EXPECT_TRUE(hardware().audioQueueRecords().empty());
  capture.start(received.handler());
  deliver(1);
  EXPECT_EQ(received.firstSamples.back(), 2000);

  // Selecting the device already in use builds no new queue.
  capture.setDeviceUID("usb");
  EXPECT_EQ(hardware().audioQueueRecords().size(), 1u);
  // No value means the default input. The running queue is disposed and a new one is started
  // without a device.
  capture.setDeviceUID(std::nullopt);
  deliver(1);
  EXPECT_EQ(received.firstSamples.back(), 1000);
  capture.setDeviceUID(std::nullopt);
  auto records = hardware().audioQueueRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].deviceUID, "usb");
  EXPECT_EQ(records[0].state, AudioQueueState::disposed);
  EXPECT_FALSE(records[1].deviceUID);
  EXPECT_EQ(
      messages(OSLogType::info),
      (std::vector<std::string>{"Mic capture started | device=usb", "Mic device changed to default",
                                "Mic capture started | device=default"}));

  // The selection outlives a stop.
  capture.setDeviceUID("usb");
  capture.stop();
  capture.start(received.handler());
  EXPECT_EQ(hardware().audioQueueRecords().back().deviceUID, "usb");
  capture.stop();
}

TEST_F(MicrophoneCaptureTests, AnUnknownDeviceLeavesTheQueueOnTheDefaultInput) {
  MicrophoneCapture capture;
  capture.setDeviceUID("");
  capture.start(received.handler());
  deliver(1);
  // A device that the hardware refuses is logged as an error, but the start goes on.
  EXPECT_EQ(messages(OSLogType::error),
            std::vector<std::string>{"Failed to set device : " +
                                     std::to_string(kAudioQueueErr_InvalidDevice)});
  EXPECT_TRUE(capture.isRecording());
  EXPECT_EQ(received.firstSamples.back(), 1000);
  // The message names the selected device, not the one that is actually recording.
  EXPECT_EQ(messages(OSLogType::info), std::vector<std::string>{"Mic capture started | device="});
  capture.stop();
}

TEST_F(MicrophoneCaptureTests, AQueueThatCannotBeBuiltLeavesTheCaptureIdle) {
  struct Case {
    AudioQueueOperation operation;
    // Counts the calls of one operation within a queue, from 0. Allocation 1 and enqueue 2 thus
    // fail when some buffers already exist, which tests the clean-up of a half-built queue.
    std::uint32_t callIndex;
    std::string message;
  };
  const Case cases[] = {
      {AudioQueueOperation::newInput, 0, "Failed to create audio queue: -7"},
      {AudioQueueOperation::allocateBuffer, 1, "Failed to allocate/enqueue buffer"},
      {AudioQueueOperation::enqueueBuffer, 2, "Failed to allocate/enqueue buffer"},
      {AudioQueueOperation::start, 0, "Failed to start audio queue"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.message);
    // Keeps the messages of the previous case out of the comparisons below.
    log.clear();
    hardware().setAudioQueueResults([&](const AudioQueueCall& call) -> OSStatus {
      return call.operation == testCase.operation && call.callIndex == testCase.callIndex ? -7
                                                                                          : noErr;
    });
    MicrophoneCapture capture;
    capture.start(received.handler());
    EXPECT_FALSE(capture.isRecording());
    EXPECT_EQ(messages(OSLogType::error), std::vector<std::string>{testCase.message});
    EXPECT_TRUE(messages(OSLogType::info).empty());
    // The hardware is not reset between cases, so this also covers the queues of earlier ones.
    for (const auto& record : hardware().audioQueueRecords()) {
      EXPECT_EQ(record.state, AudioQueueState::disposed);
    }
  }
}

TEST_F(MicrophoneCaptureTests, EmptyBuffersReachNoHandler) {
  hardware().setInputSource("builtin", [](std::span<std::int16_t>) { return std::size_t{0}; });
  MicrophoneCapture capture;
  capture.start(received.handler());
  deliver(5);
  EXPECT_EQ(received.count(), 0u);
  // The buffers did come round, so it was the capture that held the empty ones back.
  EXPECT_EQ(hardware().audioQueueRecords()[0].deliveredBuffers, 5u);
  capture.stop();
}

TEST_F(MicrophoneCaptureTests, RestartsRaceNeitherDeviceChangesNorStops) {
  // Ten failures and then one success, over and over, so a queue that lives long enough triggers a
  // restart while the other tasks work.
  failHandBacks([](std::uint64_t, std::uint32_t index) { return index % 11 != 10; });
  MicrophoneCapture capture;
  // Set after the last stop() has returned, so afterStop counts handler calls that come too late.
  std::atomic<bool> stopped = false;
  std::atomic<int> afterStop = 0;
  capture.start([&](const Bytes&) {
    if (stopped) ++afterStop;
  });
  std::atomic<bool> done = false;
  Task advancing([&] {
    for (int i = 0; i < 400 && !done; ++i) {
      // Does not wait for a sleeper, unlike deliver(), since there may be none between a stop and
      // the next start.
      clock->advance(50ms);
    }
  });
  Task selecting([&] {
    for (int i = 0; i < 60; ++i)
      capture.setDeviceUID(i % 2 ? std::optional<std::string>("usb") : std::nullopt);
  });
  Task restarting([&] {
    for (int i = 0; i < 30; ++i) {
      capture.stop();
      capture.start([&](const Bytes&) {
        if (stopped) ++afterStop;
      });
    }
  });
  // Both tasks must end before the last stop(), because the restarting task leaves the capture
  // running.
  selecting.value();
  restarting.value();
  capture.stop();
  stopped = true;
  done = true;
  advancing.value();
  // Gives a queue that was left running twenty more periods in which to show itself through
  // afterStop.
  clock->advance(1s);
  EXPECT_EQ(afterStop, 0);
  EXPECT_FALSE(capture.isRecording());
  // Starts, device changes and restarts each build queues, and a race could lose track of one. A
  // lost queue would not be in the disposed state.
  for (const auto& record : hardware().audioQueueRecords()) {
    EXPECT_EQ(record.state, AudioQueueState::disposed) << record.serial;
  }
}

}  // namespace
