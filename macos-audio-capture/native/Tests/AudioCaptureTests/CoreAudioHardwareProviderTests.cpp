/*
 * Runs the hardware provider against a simulated audio system and checks its device lists, its
 * change notifications and the texts of its read errors. Tests add devices, set defaults or inject
 * a failure status for one property or listener, then look at what the provider returns, logs or
 * calls. A change travels from the simulation to the provider's listener and on to a handler on
 * the provider's own queue, so a test has to settle both stages before it reads a count. The
 * simulation is one shared object, reset around each test.
 */
#include "AudioCapture/CoreAudioHardwareProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "AudioCapture/CoreAudioError.h"
#include "AudioCapture/CoreAudioProperties.h"
#include "AudioHardware/AudioHardwareSimulation.h"
#include "Concurrency/DispatchQueue.h"
#include "Logging/LogCapture.h"

namespace {

using namespace platform;
using sablewick::AudioDevice;
using sablewick::CoreAudioError;
using sablewick::CoreAudioHardwareProvider;
namespace CoreAudio = sablewick::CoreAudio;
using Operation = AudioHardwareSimulation::PropertyOperation;

// Builds the address of a system-wide or whole-device property. Input streams need the input scope
// instead, so those addresses are written out where they are used.
constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Resetting on both sides keeps devices, listeners and injected failures from leaking between
// tests through the shared simulation. A provider local to a test body is destroyed before
// TearDown runs, so it still sees its own hardware while it goes.
class CoreAudioHardwareProviderTests : public ::testing::Test {
 protected:
  void SetUp() override { hardware().reset(); }
  void TearDown() override { hardware().reset(); }
  static AudioHardwareSimulation& hardware() { return AudioHardwareSimulation::shared(); }

  // Returns once every notification so far has run its handler.
  void settle(CoreAudioHardwareProvider& provider) {
    // The order matters: delivering a notification puts the handler run on the provider's queue,
    // and the empty synchronous block then waits behind it. The other way round, the block could
    // finish before the run was even queued.
    hardware().waitForNotifications();
    provider.notificationQueue().sync([] {});
  }

  std::vector<std::string> errorLogs() const {
    std::vector<std::string> messages;
    // Only errors of the provider's own category count, so messages from elsewhere cannot upset
    // the exact comparisons.
    for (const auto& record : log.records()) {
      if (record.type == OSLogType::error && record.category == "AudioHardwareProvider") {
        messages.push_back(record.message);
      }
    }
    return messages;
  }

  LogCapture log;
};

TEST_F(CoreAudioHardwareProviderTests, ListsDevicesWithInputStreamsInTheSystemsOrder) {
  CoreAudioHardwareProvider provider;
  EXPECT_TRUE(provider.inputDevices().empty());

  // The speakers have no input channels and must not be listed; the headset has both directions
  // and must be. The accented name checks that text beyond ASCII survives the conversion.
  hardware().addDevice({.uid = "speakers", .name = "Speakers", .outputChannels = 2});
  hardware().addDevice({.uid = "usb", .name = "USB \u00e9 Mic", .inputChannels = 1});
  hardware().addDevice(
      {.uid = "headset", .name = "Headset", .inputChannels = 1, .outputChannels = 2});
  hardware().setDefaultInputDevice("headset");
  EXPECT_EQ(provider.inputDevices(),
            (std::vector<AudioDevice>{{"usb", "USB \u00e9 Mic", false, true},
                                      {"headset", "Headset", true, true}}));
  // Devices with outputs exist, but none was made the default output, and the provider does not
  // pick one itself.
  EXPECT_FALSE(provider.defaultOutputDevice());
}

TEST_F(CoreAudioHardwareProviderTests, LeavesOutWhatCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::vector<AudioDevice> devices;
  };
  const AudioDevice a{"a", "A", false, true};
  const AudioDevice bDefault{"b", "B", true, true};
  const AudioDevice b{"b", "B", false, true};
  // Returns a closure instead of failing at once, because the device ID can only be looked up
  // after the loop below has reset the hardware and added the devices.
  auto failOn = [](const char* uid, AudioObjectPropertyAddress address, Operation operation) {
    return [=] {
      hardware().setPropertyFailure(*hardware().deviceID(uid), address, operation, 1852797029);
    };
  };
  auto failSystem = [](AudioObjectPropertySelector selector, Operation operation) {
    return [=] {
      hardware().setPropertyFailure(kAudioObjectSystemObject, global(selector), operation, -1);
    };
  };
  AudioObjectPropertyAddress inputStreams{
      kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
  // A failed read costs only what depends on it. An unreadable UID, name or stream list drops that
  // one device, an unreadable device list leaves nothing, and an unreadable default keeps both
  // devices with neither marked. When b is dropped, a does not become the default in its place.
  const Case cases[] = {
      {"nothing fails", [] {}, {a, bDefault}},
      {"UID size",
       failOn("a", global(kAudioDevicePropertyDeviceUID), Operation::dataSize),
       {bDefault}},
      {"UID data", failOn("a", global(kAudioDevicePropertyDeviceUID), Operation::data), {bDefault}},
      {"name data", failOn("b", global(kAudioObjectPropertyName), Operation::data), {a}},
      {"input streams", failOn("a", inputStreams, Operation::dataSize), {bDefault}},
      {"device list size", failSystem(kAudioHardwarePropertyDevices, Operation::dataSize), {}},
      {"device list data", failSystem(kAudioHardwarePropertyDevices, Operation::data), {}},
      {"default input size",
       failSystem(kAudioHardwarePropertyDefaultInputDevice, Operation::dataSize),
       {a, b}},
      {"default input data",
       failSystem(kAudioHardwarePropertyDefaultInputDevice, Operation::data),
       {a, b}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The reset also lifts the failure set by the previous case, so each row is tested with
    // exactly one fault.
    hardware().reset();
    hardware().addDevice({.uid = "a", .name = "A", .inputChannels = 1});
    hardware().addDevice({.uid = "b", .name = "B", .inputChannels = 2});
    hardware().setDefaultInputDevice("b");
    testCase.fail();
    CoreAudioHardwareProvider provider;
    EXPECT_EQ(provider.inputDevices(), testCase.devices);
  }
}

// Counts handler runs and where they ran.
struct Handler {
  // Atomic because the provider's queue writes these while the test thread reads them. The queue
  // flag starts true and a single run elsewhere turns it false for good.
  std::atomic<int> runs = 0;
  std::atomic<bool> onProviderQueue = true;
  std::function<void()> handler(CoreAudioHardwareProvider& provider) {
    // The closure refers to this object and to the provider without owning them, so both must
    // outlive its runs. The tests stop monitoring before either goes out of scope.
    return [this, &provider] {
      ++runs;
      if (!provider.notificationQueue().isCurrent()) onProviderQueue = false;
    };
  }
};

TEST_F(CoreAudioHardwareProviderTests, RunsTheHandlerOncePerNotificationOnItsQueue) {
  CoreAudioHardwareProvider provider;
  EXPECT_EQ(provider.notificationQueue().label(), "co.orvane.sablewick.audio.hardware.provider");
  EXPECT_EQ(provider.notificationQueue().qos(), DispatchQoS::utility);
  Handler first;
  Handler second;
  provider.startMonitoring(first.handler(provider));
  // A start while monitoring is already on changes nothing: the listeners stay at three, for the
  // device list and the two defaults, and the second handler never runs.
  provider.startMonitoring(second.handler(provider));
  EXPECT_EQ(hardware().listeners().size(), 3u);

  hardware().addDevice({.uid = "usb", .name = "USB", .inputChannels = 1});
  hardware().setDefaultInputDevice("usb");
  // Setting the default output to nothing still notifies, although none was set before.
  hardware().setDefaultOutputDevice(std::nullopt);
  // Removing the default input moves the list and the default: two runs.
  hardware().removeDevice("usb");
  settle(provider);
  // One run each for the added device, the default input and the default output, plus two for the
  // removal: 1 + 1 + 1 + 2 = 5. Runs are not merged.
  EXPECT_EQ(first.runs, 5);
  EXPECT_TRUE(first.onProviderQueue);
  EXPECT_EQ(second.runs, 0);

  provider.stopMonitoring();
  EXPECT_TRUE(hardware().listeners().empty());
  hardware().addDevice({.uid = "later", .name = "Later", .inputChannels = 1});
  settle(provider);
  EXPECT_EQ(first.runs, 5);
  EXPECT_TRUE(errorLogs().empty());
}

TEST_F(CoreAudioHardwareProviderTests, ListenerFailuresAreLoggedAndOnlyWhatWasAddedIsRemoved) {
  using ListenerOperation = AudioHardwareSimulation::ListenerOperation;
  // Two of the three listeners fail to be added, which leaves the one for the default output.
  // Monitoring goes on with what it has.
  for (auto selector : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice}) {
    hardware().setListenerFailure(kAudioObjectSystemObject, global(selector),
                                  ListenerOperation::add, -10);
  }
  CoreAudioHardwareProvider provider;
  Handler handler;
  provider.startMonitoring(handler.handler(provider));
  EXPECT_EQ(errorLogs(), (std::vector<std::string>{"Adding device listener failed: -10",
                                                   "Adding device listener failed: -10"}));
  ASSERT_EQ(hardware().listeners().size(), 1u);
  EXPECT_EQ(hardware().listeners()[0].address, global(kAudioHardwarePropertyDefaultOutputDevice));
  hardware().setDefaultOutputDevice(std::nullopt);
  settle(provider);
  EXPECT_EQ(handler.runs, 1);

  // Removing what was never added would fail and log; only the 'dOut' listener goes.
  log.clear();
  provider.stopMonitoring();
  EXPECT_TRUE(hardware().listeners().empty());
  EXPECT_TRUE(errorLogs().empty());

  // A failed removal is logged; monitoring is off all the same.
  hardware().setListenerFailure(kAudioObjectSystemObject,
                                global(kAudioHardwarePropertyDefaultOutputDevice),
                                ListenerOperation::remove, 77);
  // The add failures are still in force, so this start logs the same two errors again before the
  // failed removal adds the third.
  provider.startMonitoring(handler.handler(provider));
  provider.stopMonitoring();
  EXPECT_EQ(errorLogs(), (std::vector<std::string>{"Adding device listener failed: -10",
                                                   "Adding device listener failed: -10",
                                                   "Removing device listener failed: 77"}));
  // Even though the removal reported an error, a change after the stop must not reach the handler;
  // the count stays at the one run from before.
  hardware().setDefaultOutputDevice(std::nullopt);
  settle(provider);
  EXPECT_EQ(handler.runs, 1);
}

TEST_F(CoreAudioHardwareProviderTests, WhenNoListenerCouldBeAddedTheNextStartTriesAgain) {
  using ListenerOperation = AudioHardwareSimulation::ListenerOperation;
  // With all three additions failing, the start must not count as monitoring. Otherwise the next
  // start would be ignored, as it is when monitoring is already on.
  for (auto selector : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice,
                        kAudioHardwarePropertyDefaultOutputDevice}) {
    hardware().setListenerFailure(kAudioObjectSystemObject, global(selector),
                                  ListenerOperation::add, -10);
  }
  CoreAudioHardwareProvider provider;
  Handler first;
  provider.startMonitoring(first.handler(provider));
  EXPECT_TRUE(hardware().listeners().empty());
  // Setting the status to noErr lifts the failure for the device list alone, so the second start
  // gets one listener, and it serves the second handler.
  hardware().setListenerFailure(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices),
                                ListenerOperation::add, noErr);
  Handler second;
  provider.startMonitoring(second.handler(provider));
  EXPECT_EQ(hardware().listeners().size(), 1u);
  hardware().addDevice({.uid = "usb", .name = "USB", .inputChannels = 1});
  settle(provider);
  EXPECT_EQ(first.runs, 0);
  EXPECT_EQ(second.runs, 1);
  provider.stopMonitoring();
}

TEST_F(CoreAudioHardwareProviderTests, ANotificationQueuedBeforeStopRunsNoHandler) {
  CoreAudioHardwareProvider provider;
  Handler handler;
  provider.startMonitoring(handler.handler(provider));
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Blocks the provider's queue until the gate opens, so that the handler run is certainly still
  // waiting when monitoring stops. The predicate also covers a gate opened before this block
  // begins to wait.
  provider.notificationQueue().async([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  });
  hardware().addDevice({.uid = "usb", .name = "USB", .inputChannels = 1});
  hardware().waitForNotifications();  // the handler run now waits behind the gate
  // The gate opens only after this call returns, so a stop that waited for the notification queue
  // would hang here. The queued run must find out for itself, once its turn comes, that monitoring
  // has ended.
  provider.stopMonitoring();
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Also makes sure that the gate block has finished before the mutex, condition variable and flag
  // it refers to go out of scope.
  settle(provider);
  EXPECT_EQ(handler.runs, 0);
}

TEST_F(CoreAudioHardwareProviderTests, ReadErrorsDescribeTheAddressAndStatus) {
  AudioObjectID tap = hardware().createObject();
  AudioObjectPropertyAddress format = global(fourCharCode("tfmt"));
  // The property holds a valid record, so only the injected failures can make the reads below
  // fail.
  hardware().setProperty(tap, format, PropertyValue::record(AudioStreamBasicDescription{}));
  hardware().setPropertyFailure(tap, format, Operation::dataSize, 2003332927);
  try {
    CoreAudio::read(tap, format, AudioStreamBasicDescription{});
    ADD_FAILURE() << "read";
  } catch (const CoreAudioError& error) {
    EXPECT_EQ(error.kind(), CoreAudioError::Kind::failedToReadDataSize);
    EXPECT_EQ(error.errorDescription(), "Error reading data size for tfmt/glob/main: 2003332927");
  }
  // A read asks for the size first and for the data second. Lifting the size failure lets the read
  // reach the second step, where the other message is expected.
  hardware().setPropertyFailure(tap, format, Operation::dataSize, noErr);
  hardware().setPropertyFailure(tap, format, Operation::data, -50);
  // The inner catch checks the text and throws again, so the outer check also fails if nothing was
  // thrown at all.
  EXPECT_THROW(
      {
        try {
          CoreAudio::read(tap, format, AudioStreamBasicDescription{});
        } catch (const CoreAudioError& error) {
          EXPECT_EQ(error.errorDescription(), "Error reading data for tfmt/glob/main: -50");
          throw;
        }
      },
      CoreAudioError);
  hardware().setPropertyFailure(tap, format, Operation::data, noErr);
  AudioStreamBasicDescription read = CoreAudio::read(tap, format, AudioStreamBasicDescription{});
  EXPECT_EQ(read.mSampleRate, 0);

  EXPECT_EQ(CoreAudioError::invalidProcessIdentifier(-4).errorDescription(),
            "Invalid process identifier: -4");
  EXPECT_EQ(CoreAudioError::onlySupportedForSystemObject().errorDescription(),
            "Only supported for the system object.");
  // An address is written as selector, scope and element. The main element appears as a word in
  // the messages above; another element appears as its four characters.
  EXPECT_EQ(CoreAudio::describe({kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                                 fourCharCode("elem")}),
            "stm#/inpt/elem");
  // The first byte, 0xFF, is not ASCII, and the result is then empty as a whole, not a shortened
  // "ABC".
  EXPECT_EQ(CoreAudio::fourCharString(0xFF414243), "");
}

}  // namespace
