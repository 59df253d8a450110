// The exported functions over the simulated hardware, in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/SimulatedSystemAudio.h"
#include "Concurrency/VirtualClock.h"
#include "EchoScene.h"
#include "Foundation/ProcessInfo.h"
#include "NodeBridge/SablewickAudioEngine.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// Polls once per millisecond in real time, even when the simulated hardware runs on a virtual
// clock. The condition is tested before the deadline, so one that already holds succeeds at once;
// after 20 seconds the result is false.
template <class Predicate>
bool eventually(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the engine's callbacks received, in order.
struct Received {
  std::mutex mutex;
  std::vector<std::uint8_t> microphone;
  std::vector<std::int64_t> microphoneCounts;
  std::vector<std::uint8_t> systemAudio;
  std::vector<std::string> deviceLists;
  std::vector<std::pair<std::string, std::string>> errors;

  // Runs the reader under the lock and returns its result by value, so a vector comes back as a
  // copy that stays valid while callbacks go on. The reader must not call read again, since the
  // mutex is not recursive.
  template <class Read>
  auto read(Read&& reader) {
    std::lock_guard lock(mutex);
    return reader(*this);
  }
};

void onMicrophone(void* context, const std::uint8_t* bytes, std::int64_t count) {
  auto& received = *static_cast<Received*>(context);
  std::lock_guard lock(received.mutex);
  // The bytes are copied during the call, so the test does not depend on how long the engine keeps
  // its buffer.
  received.microphone.insert(received.microphone.end(), bytes, bytes + count);
  received.microphoneCounts.push_back(count);
}

void onSystemAudio(void* context, const std::uint8_t* bytes, std::int64_t count) {
  auto& received = *static_cast<Received*>(context);
  std::lock_guard lock(received.mutex);
  received.systemAudio.insert(received.systemAudio.end(), bytes, bytes + count);
}

void onDevices(void* context, const char* json) {
  auto& received = *static_cast<Received*>(context);
  std::lock_guard lock(received.mutex);
  received.deviceLists.emplace_back(json);
}

void onError(void* context, const char* code, const char* message) {
  auto& received = *static_cast<Received*>(context);
  std::lock_guard lock(received.mutex);
  received.errors.emplace_back(code, message);
}

// The simulated hardware is one shared object for the whole process, so it is reset on both sides
// of a test to keep devices, records and injected failures from leaking into the next one.
class EngineExportsTests : public ::testing::Test {
 protected:
  void SetUp() override { hardware().reset(); }
  void TearDown() override {
    // Some tests lower the system version, which is also process-wide; this puts back one that
    // supports process taps.
    ProcessInfo::processInfo().setOperatingSystemVersion({26, 0, 0});
    hardware().reset();
  }
  static AudioHardwareSimulation& hardware() { return AudioHardwareSimulation::shared(); }

  // Registers the four callbacks before the caller can start the engine, so no early event is
  // missed. The engine holds the address of received as its context, so received must outlive the
  // engine's callbacks.
  SablewickEngine* makeEngine(Received& received) {
    SablewickEngine* engine = sablewick_create();
    sablewick_on_microphone_data(engine, &received, onMicrophone);
    sablewick_on_system_audio_data(engine, &received, onSystemAudio);
    sablewick_on_device_change(engine, &received, onDevices);
    sablewick_on_error(engine, &received, onError);
    return engine;
  }
  // Capture has started once the microphone's queue and the tap's IO proc both run.
  static bool captureRuns() {
    // Records stay in the list after a queue is disposed, so the last one is the queue of the
    // latest start.
    auto queues = hardware().audioQueueRecords();
    return !queues.empty() && queues.back().state == AudioQueueState::running &&
           hardware().systemAudio().runningIOProcCount() == 1;
  }
  // Stricter than not running: the queue must be disposed and no IO proc may remain registered.
  // Having no queue at all also counts as stopped, which covers a start that never got that far.
  static bool captureStopped() {
    auto queues = hardware().audioQueueRecords();
    return (queues.empty() || queues.back().state == AudioQueueState::disposed) &&
           hardware().systemAudio().ioProcCount() == 0;
  }
};

TEST_F(EngineExportsTests, WritesTheInputDeviceListAsCompactJSON) {
  Received received;
  SablewickEngine* engine = makeEngine(received);
  char* empty = sablewick_get_input_devices_json(engine);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "[]");
  sablewick_free_string(empty);
  sablewick_free_string(nullptr);

  hardware().addDevice({.uid = "usb/1", .name = "Caf\u00e9 \"Mic\"\t", .inputChannels = 1});
  hardware().addDevice({.uid = "speakers", .name = "Speakers", .outputChannels = 2});
  hardware().addDevice({.uid = "built-in", .name = "Built-in", .inputChannels = 2});
  hardware().setDefaultInputDevice("built-in");
  char* json = sablewick_get_input_devices_json(engine);
  ASSERT_NE(json, nullptr);
  // The slash, quotes and tab are escaped while the accented letter stays as UTF-8. The
  // output-only speakers are skipped, and the other devices keep the order in which they were
  // added.
  EXPECT_STREQ(json,
               "[{\"id\":\"usb\\/1\",\"name\":\"Caf\u00e9 \\\"Mic\\\"\\t\",\"isDefault\":false},"
               "{\"id\":\"built-in\",\"name\":\"Built-in\",\"isDefault\":true}]");
  sablewick_free_string(json);

  // A name that is not UTF-8 cannot be written: no list at all.
  hardware().addDevice({.uid = "bad", .name = "\xff\xfe", .inputChannels = 1});
  // Null means that the list could not be written, unlike the empty list above, which is a valid
  // answer for a machine without inputs.
  EXPECT_EQ(sablewick_get_input_devices_json(engine), nullptr);
  sablewick_destroy(engine);
}

TEST_F(EngineExportsTests, ReportsDeviceChangesWhileRunningOnly) {
  Received received;
  SablewickEngine* engine = makeEngine(received);
  sablewick_start(engine);
  ASSERT_TRUE(eventually(captureRuns));
  received.read([](Received& r) { r.deviceLists.clear(); });  // the tap's own device came and went
  hardware().addDevice({.uid = "usb", .name = "USB", .inputChannels = 1});
  // Looks at the latest list only, because one change may be reported more than once and earlier
  // lists may predate the new device.
  ASSERT_TRUE(eventually([&] { return received.read([](Received& r) {
    return !r.deviceLists.empty() && r.deviceLists.back().find("\"usb\"") != std::string::npos;
  }); }));
  sablewick_stop(engine);
  ASSERT_TRUE(eventually(captureStopped));
  // Taken after capture has stopped, so the count is the baseline that the removal below must not
  // change.
  std::size_t lists = received.read([](Received& r) { return r.deviceLists.size(); });
  hardware().removeDevice("usb");
  // Without this wait the comparison could pass merely because a notification was still on its
  // way.
  hardware().waitForNotifications();
  EXPECT_EQ(received.read([](Received& r) { return r.deviceLists.size(); }), lists);
  EXPECT_TRUE(hardware().listeners().empty());
  sablewick_destroy(engine);
}

TEST_F(EngineExportsTests, StartsOnceAndNeverAfterShutdown) {
  Received received;
  SablewickEngine* engine = makeEngine(received);
  sablewick_start(engine);
  sablewick_start(engine);
  ASSERT_TRUE(eventually(captureRuns));
  sablewick_stop(engine);
  ASSERT_TRUE(eventually(captureStopped));
  // The records outlast the stop, so a size of 1 means that the second start created neither
  // another queue nor another tap.
  EXPECT_EQ(hardware().audioQueueRecords().size(), 1u);
  EXPECT_EQ(hardware().systemAudio().processTaps().size(), 1u);
  EXPECT_EQ(hardware().listeners().size(), 0u);

  sablewick_shutdown(engine);
  sablewick_start(engine);
  sablewick_stop(engine);  // runs after the start would have: the executor has drained then
  ASSERT_TRUE(eventually(captureStopped));
  EXPECT_EQ(hardware().audioQueueRecords().size(), 1u);
  EXPECT_EQ(hardware().systemAudio().processTaps().size(), 1u);
  EXPECT_TRUE(hardware().listeners().empty());
  EXPECT_TRUE(received.read([](Received& r) { return r.errors.empty(); }));
  sablewick_destroy(engine);
}

TEST_F(EngineExportsTests, BelowTapsOneErrorEventAndTheMicrophoneStillFlows) {
  // Process taps need 14.2, so on 13.0 the system-audio half must fail while the microphone half
  // carries on.
  ProcessInfo::processInfo().setOperatingSystemVersion({13, 0, 0});
  hardware().addDevice({.uid = "mic", .name = "Mic", .inputChannels = 1});
  hardware().setDefaultInputDevice("mic");
  Received received;
  SablewickEngine* engine = makeEngine(received);
  sablewick_start(engine);
  ASSERT_TRUE(eventually([&] { return received.read([](Received& r) {
    return !r.microphoneCounts.empty();
  }); }));
  // Destroyed without a stop first: destroying the engine has to end the capture by itself.
  sablewick_destroy(engine);
  ASSERT_TRUE(eventually(captureStopped));
  // Read only after capture has stopped, so that a repeated error would be counted too.
  auto errors = received.read([](Received& r) { return r.errors; });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "SYSTEM_AUDIO_FAILED");
  EXPECT_EQ(errors[0].second, "CoreAudio Process Tap requires macOS 14.2+");
  EXPECT_TRUE(hardware().systemAudio().processTaps().empty());
  EXPECT_TRUE(received.read([](Received& r) { return r.systemAudio.empty(); }));
}

TEST_F(EngineExportsTests, ThePermissionProbe) {
  // Returns the status that the callback wrote into a local, so the result must arrive before the
  // request returns. The cases below give 1 when a tap could be run and 2 when it could not.
  auto probe = [] {
    std::int32_t status = -1;
    sablewick_request_system_audio_permission(&status, [](void* context, std::int32_t result) {
      *static_cast<std::int32_t*>(context) = result;
    });
    return status;
  };
  EXPECT_EQ(sablewick_get_system_audio_permission_status(), 0);
  EXPECT_EQ(probe(), 1);
  auto calls = hardware().systemAudio().calls();
  ASSERT_FALSE(calls.empty());
  // The last hardware call must be the removal of the tap, which shows that a successful probe
  // leaves nothing behind.
  EXPECT_EQ(calls.back().operation, SystemAudioOperation::destroyProcessTap);
  EXPECT_EQ(hardware().systemAudio().ioProcCount(), 0u);

  // Fails the probe late, at the device start, to check that the error path also removes the IO
  // proc.
  hardware().systemAudio().setFailure(SystemAudioOperation::startDevice, -1);
  EXPECT_EQ(probe(), 2);
  EXPECT_EQ(hardware().systemAudio().ioProcCount(), 0u);

  // The reset clears the injected failure and the recorded calls. With 14.1, just below the
  // required 14.2, the empty call list then proves that the version is checked before the hardware
  // is touched.
  hardware().reset();
  ProcessInfo::processInfo().setOperatingSystemVersion({14, 1, 0});
  EXPECT_EQ(probe(), 2);
  EXPECT_TRUE(hardware().systemAudio().calls().empty());
}

// Runs the whole engine on a simulated room: the tap supplies what the machine plays, the
// microphone supplies its echo followed by a local talker, and the stream delivered to the
// callback is measured against the known scene.
TEST_F(EngineExportsTests, EchoOfWhatTheMachinePlaysIsReducedInTheMicrophoneStream) {
  using namespace sablewick::testing;
  // What the machine plays, and a local talker once it has finished.
  std::vector<float> far = spokenPhrase(
      "The quarterly numbers look good, and the launch is still planned for the spring. "
      "Please send me the slides before the meeting tomorrow.",
      "en-us", 170);
  std::vector<float> near = spokenPhrase("Yes, I will send them tonight.", "en-gb", 160);
  // In seconds: the length of the far phrase plus half a second of pause, so the two talkers do
  // not overlap.
  double nearStart = static_cast<double>(far.size()) / kSceneSampleRate + 0.5;
  EchoScene scene = makeEchoScene(far, {}, 0, near, nearStart, {.delayMs = 30.0, .gainDb = -6.0});

  // Time moves only when the test advances it, which keeps microphone and tap in step however slow
  // the machine is. The clock is set before the engine starts.
  auto clock = std::make_shared<VirtualClock>();
  hardware().setClock(clock);
  hardware().addDevice({.uid = "mic", .name = "Mic", .inputChannels = 1});
  hardware().setDefaultInputDevice("mic");
  // Each source has its own read position; fetch_add hands successive calls adjoining ranges of
  // the scene.
  std::atomic<std::size_t> micPosition = 0, tapPosition = 0;
  hardware().setInputSource("mic", [&](std::span<std::int16_t> samples) {
    std::size_t start = micPosition.fetch_add(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      float value = start + i < scene.microphone.size() ? scene.microphone[start + i] : 0.0f;
      // The clamp keeps the product inside 16 bits: 0.5 becomes 16384, -1 becomes -32767 and the
      // upper limit becomes 32766.
      samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0f, 0.99997f) * 32767));
    }
    return samples.size();
  });
  // The tap plays the reference on both channels at the scene's rate, 10 ms a cycle.
  AudioStreamBasicDescription format = hardware().systemAudio().tapFormat();
  format.mSampleRate = kSceneSampleRate;
  hardware().systemAudio().setTapFormat(format);
  hardware().systemAudio().setIOBufferFrames(441);
  hardware().systemAudio().setOutputSource([&](std::span<float> samples, std::uint32_t channels) {
    // The buffer is interleaved, so 882 values on two channels are 441 frames.
    std::size_t frames = samples.size() / channels;
    std::size_t start = tapPosition.fetch_add(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float value = start + f < scene.reference.size() ? scene.reference[start + f] : 0.0f;
      for (std::uint32_t c = 0; c < channels; ++c) samples[f * channels + c] = value;
    }
    return frames;
  });

  Received received;
  SablewickEngine* engine = makeEngine(received);
  sablewick_start(engine);
  // Advancing before both are asleep on the clock would let one of them miss the first steps and
  // shift the echo against its reference.
  clock->waitForSleepers(2);  // the microphone's queue and the tap's cycles
  // One 10 ms step per 441 samples, rounded up: 1000 samples would take three steps.
  for (std::size_t t = 0; t < scene.microphone.size(); t += 441) clock->advance(10ms);
  sablewick_stop(engine);
  ASSERT_TRUE(eventually(captureStopped));
  sablewick_destroy(engine);

  auto microphone = received.read([](Received& r) { return r.microphone; });
  auto counts = received.read([](Received& r) { return r.microphoneCounts; });
  auto system = received.read([](Received& r) { return r.systemAudio; });
  for (std::int64_t count : counts) {
    EXPECT_GT(count, 0);
    EXPECT_EQ(count % 882, 0);
  }
  auto toFloats = [](const std::vector<std::uint8_t>& bytes) {
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::int16_t sample;
      // Copied bytewise because a byte buffer cannot simply be read through a 16-bit pointer.
      // Dividing by 32768 maps the result into -1 up to just below 1.
      std::memcpy(&sample, bytes.data() + 2 * i, 2);
      samples[i] = static_cast<float>(sample) / 32768.0f;
    }
    return samples;
  };
  std::vector<float> output = toFloats(microphone);
  // All but the last 150 ms, which the aligner still held when capture stopped.
  EXPECT_GE(output.size() + 15 * 441 + 2205, scene.microphone.size());

  // The system-audio stream is the reference, converted to 16-bit mono.
  std::vector<float> played = toFloats(system);
  ASSERT_GE(played.size(), scene.reference.size() - 441);
  std::size_t mismatches = 0;
  // Leaves out the last 441 samples, the same amount that the assertion above lets the stream fall
  // short, so the index stays inside played.
  for (std::size_t i = 0; i + 441 < scene.reference.size(); ++i) {
    // Two 16-bit steps of tolerance absorb the rounding of the conversion; a shift by even a few
    // samples would exceed it in speech.
    if (std::abs(played[i] - scene.reference[i]) > 2.0f / 32768.0f) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);

  EchoMeasurement measured = measureEcho(scene, output, 2.5);
  // The frame counts come first because decibel figures averaged over a handful of frames would
  // say little.
  ASSERT_GT(measured.echoFrames, 100u);
  ASSERT_GT(measured.nearEndFrames, 50u);
  EXPECT_GT(measured.erleDb, 20.0);
  EXPECT_LT(measured.nearEndLossDb, 3.0);
}

}  // namespace
