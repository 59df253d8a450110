// AudioHardwareSimulation is the scriptable machine behind the hardware functions of this module
// (AudioObject.h, AudioQueue.h). It holds the system object (ID 1) and the devices, each with its
// properties; it calls property listeners on a notification thread of its own when a property
// changes; it answers chosen property reads, listener registrations and audio-queue calls with
// failures; and it feeds input audio queues from per-device input sources, one buffer per buffer
// duration of its clock.
//
// Tests configure the one shared simulation in-process and call reset() first. A process under
// test is configured by the scenario file that SABLEWICK_SCENARIO names (docs/scenario-file.md,
// AudioHardwareScenario.h), which shared() loads on first use; without it the machine is empty.
//
//   auto& hardware = platform::AudioHardwareSimulation::shared();
//   hardware.reset();
//   hardware.addDevice({.uid = "mic", .name = "USB Mic", .inputChannels = 1});
//   hardware.setDefaultInputDevice("mic");
//
// Every member may be called from any thread. Listener procs, input sources and the audio-queue
// result function are called without any lock of the simulation held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "AudioHardware/AudioHardwareTypes.h"
#include "AudioHardware/AudioQueueRecord.h"
#include "AudioHardware/PropertyValue.h"
#include "AudioHardware/SimulatedDevice.h"
#include "Concurrency/Clock.h"

namespace platform {

class DispatchQueue;
class SimulatedAudioQueue;
class SimulatedSystemAudio;
using AudioQueueRef = SimulatedAudioQueue*;

class AudioHardwareSimulation {
 public:
  // Fills `samples` (44,100 Hz mono) with what the device captures next and returns how many it
  // filled; fewer than asked shortens the buffer, 0 delivers an empty one. Called on the
  // threads of the queues that record from the device, possibly at the same time.
  using InputSource = std::function<std::size_t(std::span<std::int16_t> samples)>;
  // Answers one audio-queue call: noErr lets it proceed, any other status is its result.
  using AudioQueueResults = std::function<OSStatus(const AudioQueueCall& call)>;

  enum class PropertyOperation { dataSize, data };
  enum class ListenerOperation { add, remove };

  struct Listener {
    AudioObjectID objectID = kAudioObjectUnknown;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc = nullptr;
    void* clientData = nullptr;
  };

  // The simulation of this process, configured from the scenario file on first use.
  static AudioHardwareSimulation& shared();

  AudioHardwareSimulation();
  ~AudioHardwareSimulation();
  AudioHardwareSimulation(const AudioHardwareSimulation&) = delete;
  AudioHardwareSimulation& operator=(const AudioHardwareSimulation&) = delete;

  // Back to an empty machine: no devices, defaults, failures, listeners or input sources, the
  // real clock, and no queue records. Queues still alive are stopped and disposed first, and so
  // are IO procs; taps and aggregate devices are forgotten (SimulatedSystemAudio::reset).
  void reset();

  // ---- Devices
  // Adds a device with its properties and notifies 'dev#'. Returns its object ID. A UID or
  // object ID already in use is a programming error.
  AudioObjectID addDevice(const SimulatedDevice& device);
  // Removes the device and notifies 'dev#'; a default pointing at it becomes 0 and is notified.
  void removeDevice(std::string_view uid);
  std::optional<AudioObjectID> deviceID(std::string_view uid) const;
  // Sets 'dIn ' ('dOut') to the device with `uid`, or 0 for none, and notifies it even when the
  // value stays the same. An unknown UID is a programming error.
  void setDefaultInputDevice(std::optional<std::string> uid);
  void setDefaultOutputDevice(std::optional<std::string> uid);

  // ---- Objects and properties
  // A new object without properties, for hardware objects made at run time.
  AudioObjectID createObject();
  void destroyObject(AudioObjectID objectID);
  bool objectExists(AudioObjectID objectID) const;
  // Sets a property of an existing object and notifies listeners of its address.
  void setProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                   PropertyValue value);
  // Calls the listeners of `address` on `objectID`, once each, on the notification thread.
  void notify(AudioObjectID objectID, const AudioObjectPropertyAddress& address);
  // Returns after every notification posted so far has been delivered. Not from a listener.
  void waitForNotifications();

  // ---- Failures. noErr removes the failure.
  // The data-size query or the data read of the property then answers `status`.
  void setPropertyFailure(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                          PropertyOperation operation, OSStatus status);
  // Adding or removing a listener of the address then answers `status` and changes nothing.
  void setListenerFailure(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                          ListenerOperation operation, OSStatus status);
  void setAudioQueueResults(AudioQueueResults results);

  // ---- Process taps, aggregate devices and IO procs (SimulatedSystemAudio.h)
  SimulatedSystemAudio& systemAudio() const { return *systemAudio_; }

  // ---- Inspection
  std::vector<Listener> listeners() const;
  // Every queue made since the last reset, oldest first.
  std::vector<AudioQueueRecord> audioQueueRecords() const;

  // ---- Input
  // The clock that queues made from now on record by; the real clock by default.
  void setClock(std::shared_ptr<Clock> clock);
  std::shared_ptr<Clock> clock() const;
  // Where the device's queues take their samples; a device without a source captures silence.
  void setInputSource(std::string_view uid, InputSource source);

  // ---- Used by the hardware functions of this module
  OSStatus propertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                            std::uint32_t* outDataSize) const;
  OSStatus propertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                        std::uint32_t* ioDataSize, void* outData) const;
  OSStatus addListener(const Listener& listener);
  OSStatus removeListener(const Listener& listener);
  // The result the test chose for `call`; noErr when it chose none.
  OSStatus audioQueueResult(const AudioQueueCall& call) const;
  // The serial of the next queue; a creation that fails uses one up as well.
  std::uint64_t reserveAudioQueueSerial();
  void registerAudioQueue(std::shared_ptr<SimulatedAudioQueue> queue);
  std::shared_ptr<SimulatedAudioQueue> audioQueue(AudioQueueRef queue) const;
  void unregisterAudioQueue(AudioQueueRef queue);
  // Whether `uid` names a device with an input stream.
  bool isInputDevice(std::string_view uid) const;
  // The default input device's UID, if there is one.
  std::optional<std::string> defaultInputDeviceUID() const;
  // Fills `samples` from the source of the device with `uid`, or of the default input device.
  std::size_t captureInput(const std::optional<std::string>& uid,
                           std::span<std::int16_t> samples) const;

 private:
  using AddressKey = std::tuple<AudioObjectID, AudioObjectPropertySelector,
                                AudioObjectPropertyScope, AudioObjectPropertyElement>;
  struct DeviceEntry {
    std::string uid;
    AudioObjectID objectID = kAudioObjectUnknown;
    std::uint32_t inputChannels = 0;
    std::vector<AudioObjectID> streams;
    InputSource source;
  };

  void resetModel();
  // The value a read of the property finds, or the status it answers instead.
  OSStatus readLocked(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                      PropertyOperation operation, const PropertyValue** value) const;
  static AddressKey key(AudioObjectID objectID, const AudioObjectPropertyAddress& address);
  static bool addressesMatch(const AudioObjectPropertyAddress& listened,
                             const AudioObjectPropertyAddress& changed);
  AudioObjectID allocateObjectIDLocked();
  void setPropertyLocked(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                         const PropertyValue& value);
  void updateDeviceListLocked();
  const DeviceEntry* deviceLocked(std::string_view uid) const;
  void setDefaultDevice(AudioObjectPropertySelector selector, std::optional<std::string> uid);
  void deliver(AudioObjectID objectID, AudioObjectPropertyAddress address);
  bool isRegisteredLocked(const Listener& listener) const;

  mutable std::mutex mutex_;
  std::map<AudioObjectID, std::map<AddressKey, PropertyValue>> objects_;
  std::vector<DeviceEntry> devices_;
  AudioObjectID nextObjectID_ = 0;
  std::map<std::tuple<AddressKey, PropertyOperation>, OSStatus> propertyFailures_;
  std::map<std::tuple<AddressKey, ListenerOperation>, OSStatus> listenerFailures_;
  std::vector<Listener> listeners_;
  AudioQueueResults audioQueueResults_;
  std::shared_ptr<Clock> clock_;
  std::map<AudioQueueRef, std::shared_ptr<SimulatedAudioQueue>> liveQueues_;
  std::vector<std::shared_ptr<SimulatedAudioQueue>> queueHistory_;
  std::uint64_t audioQueueSerials_ = 0;
  std::unique_ptr<DispatchQueue> notifications_;
  const std::unique_ptr<SimulatedSystemAudio> systemAudio_;
};

}  // namespace platform
