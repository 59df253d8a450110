/*
 * Checks the C-style property calls on audio objects against a simulated hardware singleton:
 * reading lists, strings and ids, failures chosen by the test, and listener registration. The
 * simulation is shared by the whole process, so the fixture resets it around each test. A hardware
 * change queues notifications, which reach recordNotification on a thread other than the test's
 * and land in the Notifications passed as client data. A test therefore has to wait, through
 * waitForNotifications or the condition variable, before it looks at what was recorded.
 */
#include "AudioHardware/AudioObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/CFString.h"
#include "Concurrency/Task.h"

namespace {

using namespace platform;

constexpr AudioObjectPropertyAddress kDevices = {kAudioHardwarePropertyDevices,
                                                 kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDefaultInput = {kAudioHardwarePropertyDefaultInputDevice,
                                                      kAudioObjectPropertyScopeGlobal,
                                                      kAudioObjectPropertyElementMain};

// The reset before a test drops devices, listeners and chosen failures left by earlier users of
// the shared simulation, and the one after it leaves none behind for later suites.
class AudioObjectTests : public ::testing::Test {
 protected:
  void SetUp() override { hardware().reset(); }
  void TearDown() override { hardware().reset(); }
  static AudioHardwareSimulation& hardware() { return AudioHardwareSimulation::shared(); }

  // Asks for the byte size first and sizes the vector from it, so two devices give 8 bytes and two
  // ids. The vector is not resized after the second call, so the device list must not change
  // between the two.
  static std::vector<AudioObjectID> deviceList() {
    std::uint32_t size = 0;
    EXPECT_EQ(
        AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size),
        noErr);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size,
                                         ids.data()),
              noErr);
    return ids;
  }

  static std::string stringProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    CFStringHolder value;
    // The property's value is the string reference itself, so the size is that of a pointer,
    // whatever the length of the text.
    std::uint32_t size = sizeof(CFStringRef);
    EXPECT_EQ(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, value.out()), noErr);
    return value.string();
  }
};

TEST_F(AudioObjectTests, DevicesAnswerTheirListUIDsNamesAndStreams) {
  AudioObjectID mic =
      hardware().addDevice({.uid = "usb-mic", .name = "USB Mic", .inputChannels = 2});
  // This device asks for its own object ID, while the microphone takes the one the simulation
  // gives it. The list below is compared in the order of adding.
  AudioObjectID speakers = hardware().addDevice(
      {.uid = "speakers", .name = "Speakers", .outputChannels = 2, .objectID = 42});
  hardware().setDefaultInputDevice("usb-mic");

  EXPECT_EQ(deviceList(), (std::vector<AudioObjectID>{mic, 42}));
  EXPECT_EQ(speakers, 42u);
  EXPECT_EQ(stringProperty(mic, kAudioDevicePropertyDeviceUID), "usb-mic");
  EXPECT_EQ(stringProperty(speakers, kAudioObjectPropertyName), "Speakers");

  AudioObjectID defaultInput = 0;
  std::uint32_t size = sizeof defaultInput;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, &size,
                                       &defaultInput),
            noErr);
  EXPECT_EQ(defaultInput, mic);

  // One input stream on the microphone, none on the speakers.
  AudioObjectPropertyAddress inputStreams{
      kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};
  ASSERT_EQ(AudioObjectGetPropertyDataSize(mic, &inputStreams, 0, nullptr, &size), noErr);
  // One stream is one 4-byte object ID. The microphone's two channels share that single stream, so
  // the size does not grow with the channel count.
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(AudioObjectGetPropertyDataSize(speakers, &inputStreams, 0, nullptr, &size), noErr);
  EXPECT_EQ(size, 0u);

  // The default input goes with the device. The speakers that remain have no input channels, so
  // the default becomes kAudioObjectUnknown instead of moving to them.
  hardware().removeDevice("usb-mic");
  EXPECT_EQ(deviceList(), (std::vector<AudioObjectID>{42}));
  // The stream query on the speakers left 0 here, and the next read takes this variable as the
  // capacity of its buffer, so it has to be set again.
  size = sizeof defaultInput;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDefaultInput, 0, nullptr, &size,
                                       &defaultInput),
            noErr);
  EXPECT_EQ(defaultInput, kAudioObjectUnknown);
}

TEST_F(AudioObjectTests, ReadsFailAsTheHardwareAnswersOrAsTheTestChose) {
  AudioObjectID mic = hardware().addDevice({.uid = "mic", .name = "Mic", .inputChannels = 1});
  AudioObjectID other = hardware().addDevice({.uid = "other", .name = "Other", .inputChannels = 1});
  AudioObjectPropertyAddress uid{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                                 kAudioObjectPropertyElementMain};
  AudioObjectPropertyAddress unknown{fourCharCode("zzzz"), kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  // Each refusal has a single cause: here the property exists but object 999 does not, and next
  // the object exists but the selector is unknown.
  EXPECT_EQ(AudioObjectGetPropertyDataSize(999, &uid, 0, nullptr, &size),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioObjectGetPropertyDataSize(mic, &unknown, 0, nullptr, &size),
            kAudioHardwareUnknownPropertyError);
  CFStringRef string = nullptr;
  // Two bytes cannot hold a reference. A single value that does not fit is refused outright,
  // unlike the list further down, which is shortened.
  size = 2;
  EXPECT_EQ(AudioObjectGetPropertyData(mic, &uid, 0, nullptr, &size, &string),
            kAudioHardwareBadPropertySizeError);

  // A list is cut to the whole elements that fit.
  AudioObjectID first = 0;
  // Six bytes hold one 4-byte ID and half of the next, so one ID is written and the size comes
  // back as 4, although two devices exist.
  size = 6;
  ASSERT_EQ(
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size, &first),
      noErr);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(first, mic);

  // A chosen failure belongs to one object, one address and one operation. The microphone fails
  // only when asked for the size and the other device only when asked for the data, which shows
  // that neither setting spills over. The numbers 7 and -9 are arbitrary and come back unchanged.
  hardware().setPropertyFailure(mic, uid, AudioHardwareSimulation::PropertyOperation::dataSize, 7);
  hardware().setPropertyFailure(other, uid, AudioHardwareSimulation::PropertyOperation::data, -9);
  EXPECT_EQ(AudioObjectGetPropertyDataSize(mic, &uid, 0, nullptr, &size), 7);
  size = sizeof string;
  EXPECT_EQ(AudioObjectGetPropertyData(mic, &uid, 0, nullptr, &size, &string), noErr);
  // A successful read of a string property hands the caller a reference, which the caller has to
  // release.
  CFRelease(string);
  EXPECT_EQ(AudioObjectGetPropertyDataSize(other, &uid, 0, nullptr, &size), noErr);
  EXPECT_EQ(AudioObjectGetPropertyData(other, &uid, 0, nullptr, &size, &string), -9);
  // Setting noErr takes the chosen failure away, and the property answers normally again.
  hardware().setPropertyFailure(mic, uid, AudioHardwareSimulation::PropertyOperation::dataSize,
                                noErr);
  EXPECT_EQ(AudioObjectGetPropertyDataSize(mic, &uid, 0, nullptr, &size), noErr);
}

// Client data for recordNotification, written on the notification thread under the mutex. With
// blockFirstCall set, the first call announces itself through inCall and then stays inside the
// listener until the test sets released, which lets a test act while a call is known to be
// running.
struct Notifications {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<AudioObjectPropertySelector> selectors;
  std::thread::id thread;
  bool blockFirstCall = false;
  bool inCall = false;
  bool released = false;
};

OSStatus recordNotification(AudioObjectID, std::uint32_t count,
                            const AudioObjectPropertyAddress* addresses, void* clientData) {
  auto* notifications = static_cast<Notifications*>(clientData);
  std::unique_lock lock(notifications->mutex);
  // One call may carry several addresses, so each selector is recorded, not just the first.
  for (std::uint32_t i = 0; i < count; ++i)
    notifications->selectors.push_back(addresses[i].mSelector);
  notifications->thread = std::this_thread::get_id();
  // The size is tested after the push, so this holds for a first call that brought one selector.
  // Later calls see two or more and pass straight through.
  if (notifications->blockFirstCall && notifications->selectors.size() == 1) {
    notifications->inCall = true;
    notifications->changed.notify_all();
    // Waiting gives up the mutex, so the test can lock it and set released while this call is
    // held. The predicate covers spurious wake-ups.
    notifications->changed.wait(lock, [&] { return notifications->released; });
    notifications->inCall = false;
  }
  return noErr;
}

TEST_F(AudioObjectTests, ListenersHearEachChangeOnTheNotificationThread) {
  Notifications notifications;
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, recordNotification,
                                           &notifications),
            noErr);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDefaultInput,
                                           recordNotification, &notifications),
            noErr);
  // Three changes give four notifications: adding reports the device list, choosing reports the
  // default input, and removing reports the device list and then the default input that was lost
  // with it.
  hardware().addDevice({.uid = "mic", .name = "Mic", .inputChannels = 1});
  hardware().setDefaultInputDevice("mic");
  hardware().removeDevice("mic");
  // The selectors are read below without the mutex, so every queued call has to be finished first.
  hardware().waitForNotifications();
  EXPECT_EQ(notifications.selectors,
            (std::vector<AudioObjectPropertySelector>{
                kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice,
                kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice}));
  EXPECT_NE(notifications.thread, std::this_thread::get_id());

  // Only what was added can be removed, once.
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices,
                                              recordNotification, nullptr),
            kAudioHardwareIllegalOperationError);
  // The client data is part of what identifies a registration: the same function and address with
  // a null pointer matched nothing above, while this exact combination does.
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices,
                                              recordNotification, &notifications),
            noErr);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices,
                                              recordNotification, &notifications),
            kAudioHardwareIllegalOperationError);
  // Removing the device list listener leaves the one for the default input, although both share a
  // function and client data.
  ASSERT_EQ(hardware().listeners().size(), 1u);
  EXPECT_EQ(hardware().listeners()[0].address, kDefaultInput);
  EXPECT_EQ(AudioObjectAddPropertyListener(12345, &kDevices, recordNotification, &notifications),
            kAudioHardwareBadObjectError);
}

TEST_F(AudioObjectTests, RegistrationFailuresChangeNothing) {
  Notifications notifications;
  hardware().setListenerFailure(kAudioObjectSystemObject, kDevices,
                                AudioHardwareSimulation::ListenerOperation::add, -4242);
  EXPECT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, recordNotification,
                                           &notifications),
            -4242);
  EXPECT_TRUE(hardware().listeners().empty());

  // The failure of adding is cleared first, since a failing removal can only be shown with a
  // listener that is really registered.
  hardware().setListenerFailure(kAudioObjectSystemObject, kDevices,
                                AudioHardwareSimulation::ListenerOperation::add, noErr);
  hardware().setListenerFailure(kAudioObjectSystemObject, kDevices,
                                AudioHardwareSimulation::ListenerOperation::remove, -5);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, recordNotification,
                                           &notifications),
            noErr);
  EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices,
                                              recordNotification, &notifications),
            -5);
  // The refused removal leaves the listener in place, so a caller that gets an error must still
  // expect notifications.
  EXPECT_EQ(hardware().listeners().size(), 1u);
}

TEST_F(AudioObjectTests, RemovalWaitsForACallUnderWayAndNoCallFollows) {
  Notifications notifications;
  notifications.blockFirstCall = true;
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevices, recordNotification,
                                           &notifications),
            noErr);
  hardware().addDevice({.uid = "a", .name = "A", .inputChannels = 1});
  // The second device queues a notification behind the first, which is held in the listener. That
  // one must never arrive once the removal is done.
  hardware().addDevice({.uid = "b", .name = "B", .inputChannels = 1});
  {
    // Until the listener is known to be running, a removal might find no call to wait for and the
    // test would prove nothing.
    std::unique_lock lock(notifications.mutex);
    notifications.changed.wait(lock, [&] { return notifications.inCall; });
  }
  std::atomic<bool> removed = false;
  // The removal blocks until the held call returns, and only this thread releases that call, so
  // running it here would deadlock.
  Task removal([&] {
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevices,
                                                recordNotification, &notifications),
              noErr);
    removed = true;
  });
  // Once the registration is gone, the removal is waiting for the call under way.
  while (!hardware().listeners().empty()) std::this_thread::yield();
  {
    std::lock_guard lock(notifications.mutex);
    // The listener is still held at this point, so a removal that had already returned would not
    // have waited for it.
    EXPECT_FALSE(removed);
    notifications.released = true;
    notifications.changed.notify_all();
  }
  removal.value();
  EXPECT_TRUE(removed);
  // Draining the queue gives a stray second call the chance to happen before the count is checked.
  hardware().waitForNotifications();
  // The second device's notification was queued before the removal and finds no listener.
  std::lock_guard lock(notifications.mutex);
  EXPECT_EQ(notifications.selectors.size(), 1u);
}

}  // namespace
