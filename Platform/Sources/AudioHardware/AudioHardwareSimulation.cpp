/*
 * Holds an in-memory model of audio objects, their properties, devices, listeners and audio
 * queues, and answers hardware-style calls from it. One mutex guards the model. Changes are stored
 * under it and then posted to a notification queue, whose deliver step looks up the matching
 * listeners and calls them without the lock, so a listener may call back in. Injected failures are
 * consulted before the model on property reads and listener calls. Methods ending in Locked expect
 * the caller to hold the mutex already.
 */
#include "AudioHardware/AudioHardwareSimulation.h"

#include <algorithm>

#include "AudioHardware/AudioHardwareScenario.h"
#include "AudioHardware/SimulatedAudioQueue.h"
#include "AudioHardware/SimulatedSystemAudio.h"
#include "Concurrency/DispatchQueue.h"
#include "Foundation/Error.h"
#include "Foundation/Precondition.h"
#include "Foundation/ScenarioFile.h"
#include "Logging/Logger.h"

namespace platform {

namespace {

// Object IDs the simulation hands out start here, clear of the system object.
constexpr AudioObjectID kFirstObjectID = 100;

constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Records `status` as the failure of `failureKey`; noErr removes it.
template <class Failures>
void setFailure(Failures& failures, const typename Failures::key_type& failureKey,
                OSStatus status) {
  // Success is stored as absence, so these maps hold only real failures. Callers can therefore
  // return whatever they find without comparing it to noErr.
  if (status == noErr) {
    failures.erase(failureKey);
  } else {
    failures[failureKey] = status;
  }
}

}  // namespace

// The static's initializer runs once, even when several threads make the first call together. The
// loader is given the new object directly, because calling shared() from inside this initializer
// would re-enter an initialization still in progress.
AudioHardwareSimulation& AudioHardwareSimulation::shared() {
  // Never destroyed: queue threads and late notifications may still reach it at exit.
  static AudioHardwareSimulation* simulation = [] {
    auto* made = new AudioHardwareSimulation();
    std::optional<std::filesystem::path> path = scenarioFilePath();
    if (!path) return made;
    try {
      loadAudioHardwareScenario(*made, *path);
    } catch (const Error& error) {
      // A bad scenario file is logged and not fatal: the caller still gets a working simulation,
      // just without the scenario's devices.
      Logger("co.orvane.sablewick.platform", "AudioHardwareSimulation")
          .log(OSLogType::error, error.errorDescription());
    }
    return made;
  }();
  return *simulation;
}

// The notification queue and the system audio object must exist before the body runs, since
// reset() uses both. That reset also fills in the system object's initial properties, which later
// code looks up without checking.
AudioHardwareSimulation::AudioHardwareSimulation()
    : notifications_(std::make_unique<DispatchQueue>("co.orvane.sablewick.platform.audio-hardware",
                                                     DispatchQoS::userInteractive)),
      systemAudio_(std::make_unique<SimulatedSystemAudio>(*this)) {
  reset();
}

// Posted notifications capture this, so the reset here also drains them before the members go
// away.
AudioHardwareSimulation::~AudioHardwareSimulation() { reset(); }

// Returns the simulation to its freshly built state. Queues are disposed first, then the system
// audio, and the model is cleared last, so both can still find their entries while they shut down.
void AudioHardwareSimulation::reset() {
  // The shared pointers are copied out so that disposal runs without the mutex. A queue may then
  // call locking methods such as unregisterAudioQueue, and the map is not being iterated while
  // entries leave it.
  std::vector<std::shared_ptr<SimulatedAudioQueue>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [ref, queue] : liveQueues_) live.push_back(queue);
  }
  for (auto& queue : live) queue->dispose();
  systemAudio_->reset();
  resetModel();
  // Notifications posted before the reset find no listener; none arrives after it.
  if (!notifications_->isCurrent()) notifications_->sync([] {});
}

// Clears the model and rebuilds the system object with an empty device list and no default
// devices. Failures, the result hook and the clock go back to their defaults too, so nothing set
// earlier leaks past a reset.
void AudioHardwareSimulation::resetModel() {
  std::lock_guard lock(mutex_);
  objects_.clear();
  devices_.clear();
  propertyFailures_.clear();
  listenerFailures_.clear();
  listeners_.clear();
  audioQueueResults_ = nullptr;
  clock_ = Clock::real();
  liveQueues_.clear();
  queueHistory_.clear();
  audioQueueSerials_ = 0;
  nextObjectID_ = kFirstObjectID;
  // Indexing creates the object with an empty property map; existence checks look only at whether
  // the ID is present in objects_.
  objects_[kAudioObjectSystemObject];
  setPropertyLocked(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices),
                    PropertyValue::objectIDs({}));
  setPropertyLocked(kAudioObjectSystemObject,
                    globalAddress(kAudioHardwarePropertyDefaultInputDevice),
                    PropertyValue::uint32(kAudioObjectUnknown));
  setPropertyLocked(kAudioObjectSystemObject,
                    globalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                    PropertyValue::uint32(kAudioObjectUnknown));
}

// ---- Devices

AudioObjectID AudioHardwareSimulation::addDevice(const SimulatedDevice& device) {
  {
    std::lock_guard lock(mutex_);
    // Both checks run before anything is changed, so a rejected device leaves the model as it was.
    precondition(deviceLocked(device.uid) == nullptr, "Simulated device UID in use");
    precondition(!device.objectID || !objects_.contains(*device.objectID),
                 "Simulated device object ID in use");
    DeviceEntry entry;
    entry.uid = device.uid;
    // value_or evaluates its argument even when an explicit ID is given, so one generated ID is
    // used up either way.
    entry.objectID = device.objectID.value_or(allocateObjectIDLocked());
    entry.inputChannels = device.inputChannels;
    AudioObjectID id = entry.objectID;
    // Registering the device's ID before the streams are allocated keeps a stream from receiving
    // the same number.
    objects_[id];
    setPropertyLocked(id, globalAddress(kAudioDevicePropertyDeviceUID),
                      PropertyValue::string(device.uid));
    setPropertyLocked(id, globalAddress(kAudioObjectPropertyName),
                      PropertyValue::string(device.name));
    // Both scopes get a streams property, and an empty list when there are no channels, so a
    // reader sees zero streams and not an unknown-property error. On a fresh simulation, a device
    // with two input channels and no output gets ID 100, input streams {101} and output streams
    // {}. The channel count affects only whether the one stream exists.
    for (auto [scope, channels] :
         {std::pair{kAudioObjectPropertyScopeInput, device.inputChannels},
          std::pair{kAudioObjectPropertyScopeOutput, device.outputChannels}}) {
      std::vector<AudioObjectID> streams;
      if (channels > 0) {
        streams.push_back(allocateObjectIDLocked());
        objects_[streams.back()];
        entry.streams.push_back(streams.back());
      }
      setPropertyLocked(id, {kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain},
                        PropertyValue::objectIDs(std::move(streams)));
    }
    devices_.push_back(std::move(entry));
    updateDeviceListLocked();
  }
  notify(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices));
  std::lock_guard lock(mutex_);
  return devices_.back().objectID;
}

// Removes the device with its stream objects, and clears any default that pointed at it. Listeners
// and failures recorded for the removed IDs stay until they are removed or the simulation is
// reset.
void AudioHardwareSimulation::removeDevice(std::string_view uid) {
  std::vector<AudioObjectPropertySelector> changedDefaults;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const DeviceEntry& entry) { return entry.uid == uid; });
    precondition(found != devices_.end(), "No simulated device with this UID");
    // Copied now because erasing the entry invalidates found, while the ID is still needed for the
    // comparison with the defaults.
    AudioObjectID id = found->objectID;
    for (AudioObjectID stream : found->streams) objects_.erase(stream);
    objects_.erase(id);
    devices_.erase(found);
    updateDeviceListLocked();
    for (AudioObjectPropertySelector selector :
         {kAudioHardwarePropertyDefaultInputDevice, kAudioHardwarePropertyDefaultOutputDevice}) {
      // The default is stored as a property value, not as a separate field, so it is read back
      // through copyData. The lookup with at() relies on resetModel having stored both defaults.
      AudioObjectID current = kAudioObjectUnknown;
      std::uint32_t size = sizeof current;
      objects_[kAudioObjectSystemObject]
          .at(key(kAudioObjectSystemObject, globalAddress(selector)))
          .copyData(&size, &current);
      if (current != id) continue;
      setPropertyLocked(kAudioObjectSystemObject, globalAddress(selector),
                        PropertyValue::uint32(kAudioObjectUnknown));
      changedDefaults.push_back(selector);
    }
  }
  // The notifications go out after all changes are stored, so a listener told about the device
  // list already reads the updated defaults.
  notify(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices));
  for (auto selector : changedDefaults) notify(kAudioObjectSystemObject, globalAddress(selector));
}

std::optional<AudioObjectID> AudioHardwareSimulation::deviceID(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  const DeviceEntry* device = deviceLocked(uid);
  if (!device) return std::nullopt;
  return device->objectID;
}

void AudioHardwareSimulation::setDefaultInputDevice(std::optional<std::string> uid) {
  setDefaultDevice(kAudioHardwarePropertyDefaultInputDevice, std::move(uid));
}

void AudioHardwareSimulation::setDefaultOutputDevice(std::optional<std::string> uid) {
  setDefaultDevice(kAudioHardwarePropertyDefaultOutputDevice, std::move(uid));
}

// Passing no UID stores kAudioObjectUnknown, which means no default. The notification is posted
// even when the stored device stays the same.
void AudioHardwareSimulation::setDefaultDevice(AudioObjectPropertySelector selector,
                                               std::optional<std::string> uid) {
  {
    std::lock_guard lock(mutex_);
    AudioObjectID id = kAudioObjectUnknown;
    if (uid) {
      const DeviceEntry* device = deviceLocked(*uid);
      precondition(device != nullptr, "No simulated device with this UID");
      id = device->objectID;
    }
    setPropertyLocked(kAudioObjectSystemObject, globalAddress(selector), PropertyValue::uint32(id));
  }
  notify(kAudioObjectSystemObject, globalAddress(selector));
}

// ---- Objects and properties

AudioObjectID AudioHardwareSimulation::createObject() {
  std::lock_guard lock(mutex_);
  AudioObjectID id = allocateObjectIDLocked();
  objects_[id];
  return id;
}

// Unknown IDs are ignored and nobody is notified. A device also has an entry in devices_ and its
// own streams, so it has to go through removeDevice; erasing only its object would leave it in the
// device list.
void AudioHardwareSimulation::destroyObject(AudioObjectID objectID) {
  std::lock_guard lock(mutex_);
  objects_.erase(objectID);
}

bool AudioHardwareSimulation::objectExists(AudioObjectID objectID) const {
  std::lock_guard lock(mutex_);
  return objects_.contains(objectID);
}

void AudioHardwareSimulation::setProperty(AudioObjectID objectID,
                                          const AudioObjectPropertyAddress& address,
                                          PropertyValue value) {
  {
    std::lock_guard lock(mutex_);
    // Checked here because setPropertyLocked would silently create a missing object.
    precondition(objects_.contains(objectID), "No simulated object with this ID");
    setPropertyLocked(objectID, address, std::move(value));
  }
  // Posted only after the value is stored, so a listener that reads the property sees this value
  // or a later one.
  notify(objectID, address);
}

// Returns without waiting; the object ID and address are captured by value because the caller's
// address may be gone by the time deliver runs.
void AudioHardwareSimulation::notify(AudioObjectID objectID,
                                     const AudioObjectPropertyAddress& address) {
  notifications_->async([this, objectID, address] { deliver(objectID, address); });
}

void AudioHardwareSimulation::waitForNotifications() {
  // Waiting on the queue from its own thread would block forever, since the empty block could not
  // start until the current one ends.
  precondition(!notifications_->isCurrent(), "waitForNotifications() from the notification thread");
  notifications_->sync([] {});
}

// Works from a copy of the matching listeners, because a callback may add or remove listeners and
// so change listeners_ during the loop.
void AudioHardwareSimulation::deliver(AudioObjectID objectID, AudioObjectPropertyAddress address) {
  std::vector<Listener> matching;
  {
    std::lock_guard lock(mutex_);
    for (const Listener& listener : listeners_) {
      if (listener.objectID == objectID && addressesMatch(listener.address, address)) {
        matching.push_back(listener);
      }
    }
  }
  for (const Listener& listener : matching) {
    // A listener removed meanwhile is not called; removal waits for a call under way.
    {
      // The lock covers only this check and is released before the callback, which may itself read
      // properties or change listeners.
      std::lock_guard lock(mutex_);
      if (!isRegisteredLocked(listener)) continue;
    }
    listener.proc(objectID, 1, &address, listener.clientData);
  }
}

// ---- Failures

void AudioHardwareSimulation::setPropertyFailure(AudioObjectID objectID,
                                                 const AudioObjectPropertyAddress& address,
                                                 PropertyOperation operation, OSStatus status) {
  std::lock_guard lock(mutex_);
  // The operation is part of the key, so reading a property's size can fail while reading its data
  // works, or the other way round. The object need not exist yet.
  setFailure(propertyFailures_, {key(objectID, address), operation}, status);
}

void AudioHardwareSimulation::setListenerFailure(AudioObjectID objectID,
                                                 const AudioObjectPropertyAddress& address,
                                                 ListenerOperation operation, OSStatus status) {
  std::lock_guard lock(mutex_);
  setFailure(listenerFailures_, {key(objectID, address), operation}, status);
}

void AudioHardwareSimulation::setAudioQueueResults(AudioQueueResults results) {
  std::lock_guard lock(mutex_);
  audioQueueResults_ = std::move(results);
}

// ---- Inspection

std::vector<AudioHardwareSimulation::Listener> AudioHardwareSimulation::listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_;
}

std::vector<AudioQueueRecord> AudioHardwareSimulation::audioQueueRecords() const {
  // The history includes disposed queues, which remain until a reset. The pointers are copied so
  // that record() runs without the simulation's mutex.
  std::vector<std::shared_ptr<SimulatedAudioQueue>> queues;
  {
    std::lock_guard lock(mutex_);
    queues = queueHistory_;
  }
  std::vector<AudioQueueRecord> records;
  for (const auto& queue : queues) records.push_back(queue->record());
  return records;
}

// ---- Input

void AudioHardwareSimulation::setClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::shared_ptr<Clock> AudioHardwareSimulation::clock() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

// Replaces the device's source from the next capture on. A capture already under way finishes with
// the copy it took.
void AudioHardwareSimulation::setInputSource(std::string_view uid, InputSource source) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(devices_.begin(), devices_.end(),
                            [&](const DeviceEntry& entry) { return entry.uid == uid; });
  precondition(found != devices_.end(), "No simulated device with this UID");
  found->source = std::move(source);
}

// ---- Used by the hardware functions

OSStatus AudioHardwareSimulation::propertyDataSize(AudioObjectID objectID,
                                                   const AudioObjectPropertyAddress& address,
                                                   std::uint32_t* outDataSize) const {
  std::lock_guard lock(mutex_);
  const PropertyValue* value = nullptr;
  OSStatus status = readLocked(objectID, address, PropertyOperation::dataSize, &value);
  // The caller's size is written only on success and is left alone on any error.
  if (status == noErr) *outDataSize = value->dataSize();
  return status;
}

OSStatus AudioHardwareSimulation::propertyData(AudioObjectID objectID,
                                               const AudioObjectPropertyAddress& address,
                                               std::uint32_t* ioDataSize, void* outData) const {
  // The lock is held through the copy, because the pointer from readLocked refers into the object
  // map and a concurrent change could invalidate it.
  std::lock_guard lock(mutex_);
  const PropertyValue* value = nullptr;
  OSStatus status = readLocked(objectID, address, PropertyOperation::data, &value);
  return status == noErr ? value->copyData(ioDataSize, outData) : status;
}

// Finds the stored value for one read operation. An injected failure comes first, so it is
// returned even for an object that does not exist; then a missing object and a missing property
// give different errors. The address must match exactly, with no wildcards, and *value is set only
// when noErr is returned.
OSStatus AudioHardwareSimulation::readLocked(AudioObjectID objectID,
                                             const AudioObjectPropertyAddress& address,
                                             PropertyOperation operation,
                                             const PropertyValue** value) const {
  auto failure = propertyFailures_.find({key(objectID, address), operation});
  if (failure != propertyFailures_.end()) return failure->second;
  auto object = objects_.find(objectID);
  if (object == objects_.end()) return kAudioHardwareBadObjectError;
  auto property = object->second.find(key(objectID, address));
  if (property == object->second.end()) return kAudioHardwareUnknownPropertyError;
  *value = &property->second;
  return noErr;
}

// Checks run in order: injected failure, missing object, null callback. Duplicates are accepted,
// so a registration added twice is called twice per change and needs two removals.
OSStatus AudioHardwareSimulation::addListener(const Listener& listener) {
  std::lock_guard lock(mutex_);
  auto failure =
      listenerFailures_.find({key(listener.objectID, listener.address), ListenerOperation::add});
  if (failure != listenerFailures_.end()) return failure->second;
  if (!objects_.contains(listener.objectID)) return kAudioHardwareBadObjectError;
  if (!listener.proc) return kAudioHardwareIllegalOperationError;
  listeners_.push_back(listener);
  return noErr;
}

OSStatus AudioHardwareSimulation::removeListener(const Listener& listener) {
  {
    std::lock_guard lock(mutex_);
    auto failure = listenerFailures_.find(
        {key(listener.objectID, listener.address), ListenerOperation::remove});
    // An injected failure leaves the listener registered, so it goes on receiving notifications.
    if (failure != listenerFailures_.end()) return failure->second;
    auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& candidate) {
      return candidate.objectID == listener.objectID && candidate.address == listener.address &&
             candidate.proc == listener.proc && candidate.clientData == listener.clientData;
    });
    // Removing what was never added is refused, as the hardware refuses it.
    if (found == listeners_.end()) return kAudioHardwareIllegalOperationError;
    listeners_.erase(found);
  }
  // The empty block waits out a callback already running, so after return the caller may release
  // what clientData points to. The mutex has to be free by now because deliver takes it. A
  // listener removing itself is on the notification queue already, where waiting would deadlock.
  if (!notifications_->isCurrent()) notifications_->sync([] {});
  return noErr;
}

OSStatus AudioHardwareSimulation::audioQueueResult(const AudioQueueCall& call) const {
  // The hook is copied and then called without the mutex, so it may call back into the simulation.
  // With no hook set, the result is noErr.
  AudioQueueResults results;
  {
    std::lock_guard lock(mutex_);
    results = audioQueueResults_;
  }
  return results ? results(call) : noErr;
}

// Serials start at 1 after a reset, because the counter is incremented before it is returned.
std::uint64_t AudioHardwareSimulation::reserveAudioQueueSerial() {
  std::lock_guard lock(mutex_);
  return ++audioQueueSerials_;
}

void AudioHardwareSimulation::registerAudioQueue(std::shared_ptr<SimulatedAudioQueue> queue) {
  std::lock_guard lock(mutex_);
  // The queue's own address serves as its handle. This line must copy the pointer before the next
  // one moves it into the history.
  liveQueues_[queue.get()] = queue;
  queueHistory_.push_back(std::move(queue));
}

// The handle is only compared, not dereferenced, so one that has been unregistered gives null. The
// returned shared pointer keeps the queue alive for the caller even if another thread unregisters
// it meanwhile.
std::shared_ptr<SimulatedAudioQueue> AudioHardwareSimulation::audioQueue(
    AudioQueueRef queue) const {
  std::lock_guard lock(mutex_);
  auto found = liveQueues_.find(queue);
  return found == liveQueues_.end() ? nullptr : found->second;
}

void AudioHardwareSimulation::unregisterAudioQueue(AudioQueueRef queue) {
  std::lock_guard lock(mutex_);
  // Only the lookup entry goes; the history still holds the queue for audioQueueRecords.
  liveQueues_.erase(queue);
}

bool AudioHardwareSimulation::isInputDevice(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  const DeviceEntry* device = deviceLocked(uid);
  return device && device->inputChannels > 0;
}

// Maps the stored default ID back to a device. With no default, or an ID that belongs to no
// device, the search finds nothing and the result is empty.
std::optional<std::string> AudioHardwareSimulation::defaultInputDeviceUID() const {
  std::lock_guard lock(mutex_);
  AudioObjectID id = kAudioObjectUnknown;
  std::uint32_t size = sizeof id;
  objects_.at(kAudioObjectSystemObject)
      .at(key(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultInputDevice)))
      .copyData(&size, &id);
  for (const DeviceEntry& device : devices_) {
    if (device.objectID == id) return device.uid;
  }
  return std::nullopt;
}

// Fills samples from the device's source and returns how many were delivered. Without a UID the
// default input is looked up on every call, so a changed default takes effect at the next capture.
std::size_t AudioHardwareSimulation::captureInput(const std::optional<std::string>& uid,
                                                  std::span<std::int16_t> samples) const {
  std::optional<std::string> device = uid ? uid : defaultInputDeviceUID();
  InputSource source;
  if (device) {
    // The mutex was released after the default lookup, so the device may be gone by now; that ends
    // in silence, as a device without a source does. The source is copied to be called without the
    // lock.
    std::lock_guard lock(mutex_);
    if (const DeviceEntry* entry = deviceLocked(*device)) source = entry->source;
  }
  if (!source) {
    std::fill(samples.begin(), samples.end(), std::int16_t{0});
    return samples.size();
  }
  // Limits what a source claims to the room it was given: a source returning 600 for a span of 480
  // samples counts as 480.
  return std::min(source(samples), samples.size());
}

// ---- Private

AudioHardwareSimulation::AddressKey AudioHardwareSimulation::key(
    AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  return {objectID, address.mSelector, address.mScope, address.mElement};
}

// A wildcard on either side matches any value in that field. A listener for the device list with a
// wildcard scope is thus called for a change in the global scope, provided selector and element
// match too.
bool AudioHardwareSimulation::addressesMatch(const AudioObjectPropertyAddress& listened,
                                             const AudioObjectPropertyAddress& changed) {
  auto matches = [](std::uint32_t a, std::uint32_t b, std::uint32_t wildcard) {
    return a == b || a == wildcard || b == wildcard;
  };
  return matches(listened.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
         matches(listened.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
         matches(listened.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

// Skips IDs taken by explicit choice and does not go back to lower ones until a reset. On a fresh
// simulation, a device asking for ID 101 uses up 100 in addDevice, and its first stream then skips
// 101 and gets 102. The ID is not registered here; the caller adds it to objects_.
AudioObjectID AudioHardwareSimulation::allocateObjectIDLocked() {
  while (objects_.contains(nextObjectID_)) ++nextObjectID_;
  return nextObjectID_++;
}

void AudioHardwareSimulation::setPropertyLocked(AudioObjectID objectID,
                                                const AudioObjectPropertyAddress& address,
                                                const PropertyValue& value) {
  objects_[objectID].insert_or_assign(key(objectID, address), value);
}

// Must follow every change to devices_, since the published list is a separate copy. IDs appear in
// the order the devices were added, and notifying is left to the caller.
void AudioHardwareSimulation::updateDeviceListLocked() {
  std::vector<AudioObjectID> ids;
  for (const DeviceEntry& device : devices_) ids.push_back(device.objectID);
  setPropertyLocked(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices),
                    PropertyValue::objectIDs(std::move(ids)));
}

// The pointer refers into devices_, so it is valid only while the mutex is held and no device is
// added or removed.
const AudioHardwareSimulation::DeviceEntry* AudioHardwareSimulation::deviceLocked(
    std::string_view uid) const {
  auto found = std::find_if(devices_.begin(), devices_.end(),
                            [&](const DeviceEntry& entry) { return entry.uid == uid; });
  return found == devices_.end() ? nullptr : &*found;
}

// Uses the same four-field comparison as removeListener, so a removed registration is recognised
// as gone unless an identical one remains.
bool AudioHardwareSimulation::isRegisteredLocked(const Listener& listener) const {
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& candidate) {
    return candidate.objectID == listener.objectID && candidate.address == listener.address &&
           candidate.proc == listener.proc && candidate.clientData == listener.clientData;
  });
}

}  // namespace platform
