/*
 * Simulates process taps, the aggregate devices built on them and the IO procs that read those
 * devices. A client creates a tap, lists its UUID in an aggregate's description, registers a block
 * on that device and starts it; a runner task then makes one cycle of audio per period and queues
 * the block on the client's dispatch queue. Tests choose the format, source and failures, can push
 * input themselves through deliverInput, and read back the recorded calls. One mutex guards all of
 * this state, but stopRunner lets go of it while a runner ends, so its callers must look things up
 * again afterwards.
 */
#include "AudioHardware/SimulatedSystemAudio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "AudioHardware/AudioHardwareSimulation.h"
#include "AudioHardware/AudioHardwareTaps.h"
#include "Concurrency/DispatchQueue.h"
#include "Concurrency/Task.h"
#include "Foundation/Error.h"

namespace platform {

// The address of this object is the AudioDeviceIOProcID the client holds and also its key in
// `procs_`, which owns it. Runners keep the bare pointer, so a registration may be erased only
// after its runner has ended.
struct IOProcRegistration {
  AudioObjectID device = kAudioObjectUnknown;
  DispatchQueue* queue = nullptr;
  AudioDeviceIOBlock block;
  bool running = false;
  // Bumped by every start and stop, so a runner of an earlier start ends.
  std::uint64_t generation = 0;
  Task runner;
};

// The format is copied when the tap is created, so a later setTapFormat affects new taps only.
struct SimulatedSystemAudio::Tap {
  AudioObjectID id = kAudioObjectUnknown;
  std::string uuid;
  AudioStreamBasicDescription format;
};

// Carries its own copy of the format of the first tap in its list, so it does not depend on that
// tap staying alive.
struct SimulatedSystemAudio::Aggregate {
  AudioObjectID id = kAudioObjectUnknown;
  std::string uid;
  AudioStreamBasicDescription format;
};

// One IO cycle's input, owned until the client's block has run.
struct SimulatedSystemAudio::Cycle {
  // One entry per buffer in `list`, at the same index; each buffer's data pointer leads into its
  // entry.
  std::vector<std::vector<std::uint8_t>> storage;
  AudioBufferList list;
  AudioTimeStamp stamp;
};

namespace {

// Interleaved stereo in 32-bit floats: two channels of 4 bytes make 8 bytes per frame, and a
// packet is one frame.
AudioStreamBasicDescription defaultTapFormat() {
  AudioStreamBasicDescription format;
  format.mSampleRate = 48000;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBitsPerChannel = 32;
  format.mChannelsPerFrame = 2;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 8;
  format.mBytesPerPacket = 8;
  return format;
}

bool isNonInterleaved(const AudioStreamBasicDescription& format) {
  return (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
}

// Writes `value` (in [-1, 1]) as one sample of the format at `out`.
void writeSample(const AudioStreamBasicDescription& format, float value, std::uint8_t* out) {
  // A float format must have 32 bits per channel and any other format 16, since those are the
  // widths written here. The bytes are copied with memcpy, so `out` needs no alignment.
  if ((format.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
    std::memcpy(out, &value, sizeof value);
    return;
  }
  // 0.5 becomes 16384 and -1.0 becomes -32768, but 1.0 scales to 32768, one more than 16 bits can
  // hold, and is clamped to 32767.
  auto sample = static_cast<std::int16_t>(
      std::clamp(std::lround(value * 32768.0f), long{-32768}, long{32767}));
  std::memcpy(out, &sample, sizeof sample);
}

}  // namespace

SimulatedSystemAudio::SimulatedSystemAudio(AudioHardwareSimulation& hardware)
    : hardware_(hardware), tapFormat_(defaultTapFormat()) {}

SimulatedSystemAudio::~SimulatedSystemAudio() = default;

void SimulatedSystemAudio::reset() {
  std::vector<AudioObjectID> tapIDs;
  std::vector<std::string> aggregateUIDs;
  {
    std::unique_lock lock(mutex_);
    // The keys are copied first because stopRunner releases the lock, and `procs_` may change
    // while this loop is under way. For the same reason each key is checked again before use.
    std::vector<IOProcRegistration*> refs;
    for (auto& [ref, registration] : procs_) refs.push_back(ref);
    // Each stop lets go of the lock while the runner ends.
    for (IOProcRegistration* ref : refs) {
      if (procs_.contains(ref)) stopRunner(ref, lock);
    }
    procs_.clear();
    for (auto& [id, tap] : taps_) tapIDs.push_back(id);
    for (auto& [id, aggregate] : aggregates_) aggregateUIDs.push_back(aggregate->uid);
    taps_.clear();
    aggregates_.clear();
    tapFormat_ = defaultTapFormat();
    ioBufferFrames_ = 480;
    source_ = nullptr;
    failures_.clear();
    tapFormatFailure_.reset();
    calls_.clear();
    tapRecords_.clear();
    aggregateRecords_.clear();
    sampleTime_ = 0;
  }
  // The maps are already empty here, so the hardware objects are removed by the UIDs and IDs saved
  // above. A device that is already gone from the hardware is skipped.
  for (const std::string& uid : aggregateUIDs) {
    if (hardware_.deviceID(uid)) hardware_.removeDevice(uid);
  }
  for (AudioObjectID id : tapIDs) hardware_.destroyObject(id);
}

// ---- Configuration

void SimulatedSystemAudio::setTapFormat(const AudioStreamBasicDescription& format) {
  std::lock_guard lock(mutex_);
  tapFormat_ = format;
}

AudioStreamBasicDescription SimulatedSystemAudio::tapFormat() const {
  std::lock_guard lock(mutex_);
  return tapFormat_;
}

void SimulatedSystemAudio::setIOBufferFrames(std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  // At least one frame, so that every cycle carries audio and takes time.
  ioBufferFrames_ = std::max<std::uint32_t>(frames, 1);
}

void SimulatedSystemAudio::setOutputSource(OutputSource source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
}

void SimulatedSystemAudio::setFailure(SystemAudioOperation operation, OSStatus status) {
  std::lock_guard lock(mutex_);
  // Setting noErr removes the scripted failure, and the operation works normally again.
  if (status == noErr) {
    failures_.erase(operation);
  } else {
    failures_[operation] = status;
  }
}

// Applies to taps created afterwards, because createProcessTap copies the failure onto the new
// object's format property. Only one is kept: a failure set for the data size replaces one set for
// the data.
void SimulatedSystemAudio::setTapFormatFailure(bool dataSize, OSStatus status) {
  std::lock_guard lock(mutex_);
  if (status == noErr) {
    tapFormatFailure_.reset();
  } else {
    tapFormatFailure_ = std::pair{dataSize, status};
  }
}

// ---- Inspection

std::vector<SystemAudioCall> SimulatedSystemAudio::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ProcessTapRecord> SimulatedSystemAudio::processTaps() const {
  std::lock_guard lock(mutex_);
  return tapRecords_;
}

std::vector<AggregateDeviceRecord> SimulatedSystemAudio::aggregateDevices() const {
  std::lock_guard lock(mutex_);
  return aggregateRecords_;
}

std::size_t SimulatedSystemAudio::ioProcCount() const {
  std::lock_guard lock(mutex_);
  return procs_.size();
}

std::size_t SimulatedSystemAudio::runningIOProcCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      procs_.begin(), procs_.end(), [](const auto& entry) { return entry.second->running; }));
}

// ---- Input

std::size_t SimulatedSystemAudio::deliverInput(const AudioBufferList& input) {
  // Each running proc gets its own copy of the input, because the blocks run later on their
  // queues, when the caller's memory may be gone. Nothing here waits for them: the result counts
  // the procs a block was queued for. Stopped procs are skipped and not counted.
  std::lock_guard lock(mutex_);
  std::size_t reached = 0;
  for (auto& [ref, registration] : procs_) {
    if (!registration->running) continue;
    auto cycle = std::make_shared<Cycle>();
    for (const AudioBuffer& buffer : input.mBuffers) {
      AudioBuffer copy = buffer;
      if (buffer.mData) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.mData);
        cycle->storage.emplace_back(bytes, bytes + buffer.mDataByteSize);
        copy.mData = cycle->storage.back().data();
      } else {
        // An empty entry keeps the storage index equal to the buffer index, which the loop below
        // relies on.
        cycle->storage.emplace_back();
      }
      cycle->list.mBuffers.push_back(copy);
    }
    // The storage no longer moves: point the buffers at it again.
    for (std::size_t i = 0; i < cycle->list.mBuffers.size(); ++i) {
      if (cycle->list.mBuffers[i].mData) cycle->list.mBuffers[i].mData = cycle->storage[i].data();
    }
    cycle->stamp.mHostTime =
        static_cast<std::uint64_t>(hardware_.clock()->now().time_since_epoch().count());
    // Input pushed by a test has no place on the sample timeline, so only the host time is marked
    // valid.
    cycle->stamp.mFlags = kAudioTimeStampHostTimeValid;
    dispatch(*registration, std::move(cycle));
    ++reached;
  }
  return reached;
}

// ---- Hardware functions

OSStatus SimulatedSystemAudio::failureLocked(SystemAudioOperation operation) const {
  // The caller holds the mutex. An operation without a scripted failure yields noErr.
  auto found = failures_.find(operation);
  return found == failures_.end() ? noErr : found->second;
}

// Logs the call and passes the status through, so a caller can log and return in one statement.
// The caller holds the mutex, which guards `calls_`.
OSStatus SimulatedSystemAudio::record(SystemAudioOperation operation, AudioObjectID objectID,
                                      OSStatus status) {
  calls_.push_back({operation, objectID, status});
  return status;
}

OSStatus SimulatedSystemAudio::createProcessTap(const CATapDescription& description,
                                                AudioObjectID* outTapID) {
  *outTapID = kAudioObjectUnknown;
  std::unique_lock lock(mutex_);
  // noErr is zero, so the branch is taken only for a scripted failure. It comes before any change,
  // so a refused call is logged but creates nothing.
  if (OSStatus status = failureLocked(SystemAudioOperation::createProcessTap)) {
    return record(SystemAudioOperation::createProcessTap, kAudioObjectUnknown, status);
  }
  AudioStreamBasicDescription format = tapFormat_;
  auto formatFailure = tapFormatFailure_;
  AudioObjectID id = hardware_.createObject();
  AudioObjectPropertyAddress address{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  hardware_.setProperty(id, address, PropertyValue::record(format));
  // The tap itself is still created successfully; the failure shows up when the client queries its
  // format, either at the size query or at the read.
  if (formatFailure) {
    hardware_.setPropertyFailure(id, address,
                                 formatFailure->first
                                     ? AudioHardwareSimulation::PropertyOperation::dataSize
                                     : AudioHardwareSimulation::PropertyOperation::data,
                                 formatFailure->second);
  }
  auto tap = std::make_unique<Tap>();
  tap->id = id;
  tap->uuid = description.uuid.uuidString();
  tap->format = format;
  taps_[id] = std::move(tap);
  // The record stays after the tap is destroyed, with `destroyed` set, so that a test can still
  // inspect the description.
  tapRecords_.push_back({id, description, false});
  *outTapID = id;
  return record(SystemAudioOperation::createProcessTap, id, noErr);
}

OSStatus SimulatedSystemAudio::destroyProcessTap(AudioObjectID tapID) {
  std::unique_lock lock(mutex_);
  if (OSStatus status = failureLocked(SystemAudioOperation::destroyProcessTap)) {
    return record(SystemAudioOperation::destroyProcessTap, tapID, status);
  }
  // Destroying the same tap twice fails the second time, because the first call removed it from
  // the map.
  if (taps_.erase(tapID) == 0) {
    return record(SystemAudioOperation::destroyProcessTap, tapID, kAudioHardwareBadObjectError);
  }
  hardware_.destroyObject(tapID);
  for (ProcessTapRecord& entry : tapRecords_) {
    if (entry.tapID == tapID) entry.destroyed = true;
  }
  return record(SystemAudioOperation::destroyProcessTap, tapID, noErr);
}

// Everything is checked before the device is added to the hardware, so a refused description
// leaves no trace but the logged call. The name must be present, and the UID must be non-empty and
// not in use by another device.
OSStatus SimulatedSystemAudio::createAggregateDevice(const CFDictionary& description,
                                                     AudioObjectID* outDeviceID) {
  *outDeviceID = kAudioObjectUnknown;
  std::unique_lock lock(mutex_);
  auto refuse = [&](OSStatus status) {
    return record(SystemAudioOperation::createAggregateDevice, kAudioObjectUnknown, status);
  };
  if (OSStatus status = failureLocked(SystemAudioOperation::createAggregateDevice)) {
    return refuse(status);
  }
  const auto* uid = dictionaryValue<std::string>(description, kAudioAggregateDeviceUIDKey);
  const auto* name = dictionaryValue<std::string>(description, kAudioAggregateDeviceNameKey);
  const auto* tapList = dictionaryValue<CFArray>(description, kAudioAggregateDeviceTapListKey);
  if (!uid || uid->empty() || !name || hardware_.deviceID(*uid)) {
    return refuse(kAudioHardwareIllegalOperationError);
  }
  std::optional<AudioStreamBasicDescription> format;
  // A missing tap list counts as an empty one and gives a device without input channels.
  for (const CFPropertyList& entry : tapList ? *tapList : CFArray{}) {
    const auto* subTap = entry.as<CFDictionary>();
    const auto* tapUID = subTap ? dictionaryValue<std::string>(*subTap, kAudioSubTapUIDKey) : nullptr;
    auto tap = std::find_if(taps_.begin(), taps_.end(), [&](const auto& candidate) {
      return tapUID && candidate.second->uuid == *tapUID;
    });
    // An entry that is not a dictionary or names no tap matches nothing, so it is refused like an
    // unknown UUID.
    if (tap == taps_.end()) return refuse(kAudioHardwareIllegalOperationError);
    // The first tap decides: with a stereo tap followed by a mono one, the device gets two input
    // channels.
    if (!format) format = tap->second->format;
  }
  auto aggregate = std::make_unique<Aggregate>();
  aggregate->uid = *uid;
  aggregate->format = format.value_or(AudioStreamBasicDescription{});
  AudioObjectID id = hardware_.addDevice(
      {.uid = *uid, .name = *name, .inputChannels = format ? format->mChannelsPerFrame : 0});
  aggregate->id = id;
  aggregates_[id] = std::move(aggregate);
  aggregateRecords_.push_back({id, description, false});
  *outDeviceID = id;
  return record(SystemAudioOperation::createAggregateDevice, id, noErr);
}

OSStatus SimulatedSystemAudio::destroyAggregateDevice(AudioObjectID deviceID) {
  std::unique_lock lock(mutex_);
  if (OSStatus status = failureLocked(SystemAudioOperation::destroyAggregateDevice)) {
    return record(SystemAudioOperation::destroyAggregateDevice, deviceID, status);
  }
  auto found = aggregates_.find(deviceID);
  if (found == aggregates_.end()) {
    return record(SystemAudioOperation::destroyAggregateDevice, deviceID,
                  kAudioHardwareBadObjectError);
  }
  // The device's procs are stopped and removed before the device itself. They are gathered first
  // because stopRunner opens the lock, during which another thread may change `procs_`.
  std::vector<IOProcRegistration*> owned;
  for (auto& [ref, registration] : procs_) {
    if (registration->device == deviceID) owned.push_back(ref);
  }
  for (IOProcRegistration* ref : owned) {
    if (!procs_.contains(ref)) continue;
    stopRunner(ref, lock);
    procs_.erase(ref);
  }
  // The lock was open while the runners ended, so another thread may have destroyed the device
  // meanwhile. The earlier iterator cannot be trusted and the lookup is repeated.
  found = aggregates_.find(deviceID);
  if (found == aggregates_.end()) {
    return record(SystemAudioOperation::destroyAggregateDevice, deviceID,
                  kAudioHardwareBadObjectError);
  }
  // Copied out because erasing the aggregate frees its string, and the hardware removal below
  // still needs it.
  std::string uid = found->second->uid;
  aggregates_.erase(found);
  for (AggregateDeviceRecord& entry : aggregateRecords_) {
    if (entry.deviceID == deviceID) entry.destroyed = true;
  }
  hardware_.removeDevice(uid);
  return record(SystemAudioOperation::destroyAggregateDevice, deviceID, noErr);
}

OSStatus SimulatedSystemAudio::createIOProc(AudioObjectID device, DispatchQueue* queue,
                                            AudioDeviceIOBlock block,
                                            AudioDeviceIOProcID* outIOProcID) {
  *outIOProcID = nullptr;
  std::lock_guard lock(mutex_);
  if (OSStatus status = failureLocked(SystemAudioOperation::createIOProc)) {
    return record(SystemAudioOperation::createIOProc, device, status);
  }
  // Only aggregates created here accept IO procs; any other device ID is answered as a bad object.
  if (!aggregates_.contains(device)) {
    return record(SystemAudioOperation::createIOProc, device, kAudioHardwareBadObjectError);
  }
  if (!queue || !block) {
    return record(SystemAudioOperation::createIOProc, device, kAudioHardwareIllegalOperationError);
  }
  auto registration = std::make_unique<IOProcRegistration>();
  registration->device = device;
  // The queue is held as a bare pointer, so the client must keep it alive for as long as cycles
  // can be dispatched to it.
  registration->queue = queue;
  registration->block = std::move(block);
  *outIOProcID = registration.get();
  // std::move is only a cast here; ownership passes inside the assignment, after get() has
  // supplied the key.
  procs_[registration.get()] = std::move(registration);
  return record(SystemAudioOperation::createIOProc, device, noErr);
}

OSStatus SimulatedSystemAudio::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  std::unique_lock lock(mutex_);
  if (OSStatus status = failureLocked(SystemAudioOperation::destroyIOProc)) {
    return record(SystemAudioOperation::destroyIOProc, device, status);
  }
  if (!procLocked(device, ioProcID)) {
    return record(SystemAudioOperation::destroyIOProc, device, kAudioHardwareBadObjectError);
  }
  // The runner uses the registration through a bare pointer, so it has to end before the entry is
  // erased.
  stopRunner(ioProcID, lock);
  procs_.erase(ioProcID);
  return record(SystemAudioOperation::destroyIOProc, device, noErr);
}

OSStatus SimulatedSystemAudio::startDevice(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  std::lock_guard lock(mutex_);
  if (OSStatus status = failureLocked(SystemAudioOperation::startDevice)) {
    return record(SystemAudioOperation::startDevice, device, status);
  }
  IOProcRegistration* found = procLocked(device, ioProcID);
  if (!found) return record(SystemAudioOperation::startDevice, device, kAudioHardwareBadObjectError);
  IOProcRegistration& registration = *found;
  // Starting a proc that already runs succeeds without a second runner, which would otherwise
  // deliver every cycle twice.
  if (!registration.running) {
    registration.running = true;
    std::uint64_t generation = ++registration.generation;
    // The runner remembers the generation of its own start and leaves as soon as the registration
    // shows another.
    registration.runner = Task([this, ref = ioProcID, generation] { run(ref, generation); });
  }
  return record(SystemAudioOperation::startDevice, device, noErr);
}

OSStatus SimulatedSystemAudio::stopDevice(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  std::unique_lock lock(mutex_);
  if (OSStatus status = failureLocked(SystemAudioOperation::stopDevice)) {
    return record(SystemAudioOperation::stopDevice, device, status);
  }
  // Without a proc, the device has nothing of the caller's to stop.
  if (!ioProcID && aggregates_.contains(device)) {
    return record(SystemAudioOperation::stopDevice, device, noErr);
  }
  if (!procLocked(device, ioProcID)) {
    return record(SystemAudioOperation::stopDevice, device, kAudioHardwareBadObjectError);
  }
  stopRunner(ioProcID, lock);
  return record(SystemAudioOperation::stopDevice, device, noErr);
}

// The caller holds the mutex. The ID serves only as a map key until it is found, so an unknown or
// null one is never dereferenced. A proc registered on another device also yields null.
IOProcRegistration* SimulatedSystemAudio::procLocked(AudioObjectID device,
                                                     AudioDeviceIOProcID ioProcID) const {
  auto found = procs_.find(ioProcID);
  return found == procs_.end() || found->second->device != device ? nullptr : found->second.get();
}

// ---- The IO cycles

void SimulatedSystemAudio::stopRunner(IOProcRegistration* registration,
                                      std::unique_lock<std::mutex>& lock) {
  // Entered and left with the lock held, though it is open in between while the runner ends.
  registration->running = false;
  ++registration->generation;
  Task runner = registration->runner;
  registration->runner = Task();
  if (!runner.isValid()) return;
  runner.cancel();
  // The runner takes this mutex to check its generation, so waiting for it with the lock held
  // would deadlock.
  lock.unlock();
  try {
    runner.value();
  } catch (...) {
    // An output source that threw ended the runner; the proc is stopped all the same.
  }
  lock.lock();
}

void SimulatedSystemAudio::run(IOProcRegistration* registration, std::uint64_t generation) {
  // Fetched once per run, so a clock set later takes effect for this proc only at its next start.
  std::shared_ptr<Clock> clock = hardware_.clock();
  Clock::Instant deadline = clock->now();
  for (;;) {
    std::uint32_t frames = 0;
    AudioStreamBasicDescription format;
    {
      std::lock_guard lock(mutex_);
      if (registration->generation != generation) return;
      frames = ioBufferFrames_;
      auto aggregate = aggregates_.find(registration->device);
      format = aggregate == aggregates_.end() ? tapFormat_ : aggregate->second->format;
      // 480 frames at 48000 Hz give 1e9 * 480 / 48000 = 10,000,000 ns. The lower bound on the rate
      // avoids a division by zero for an aggregate whose format has no rate.
      auto period = static_cast<std::int64_t>(
          std::llround(1e9 * frames / std::max(format.mSampleRate, 1.0)));
      // Adds the period to the previous deadline, so time spent making a cycle does not slow the
      // cadence.
      deadline = Clock::deadlineAfter(deadline, Clock::Duration(std::max<std::int64_t>(period, 1)));
    }
    try {
      clock->sleepUntil(deadline);
    } catch (const CancellationError&) {
      return;
    }
    OutputSource source;
    double sampleTime = 0;
    {
      std::lock_guard lock(mutex_);
      // A stop may have come during the sleep; leaving here means no cycle is made for an ended
      // run.
      if (registration->generation != generation) return;
      // Copied so that the source can be called without the lock.
      source = source_;
      sampleTime = sampleTime_;
      // This counter belongs to the whole simulation: it carries on through a stop and start and
      // goes back to zero only in reset.
      sampleTime_ += frames;
    }
    std::shared_ptr<Cycle> cycle = makeCycle(format, frames, source);
    cycle->stamp.mSampleTime = sampleTime;
    cycle->stamp.mHostTime = static_cast<std::uint64_t>(clock->now().time_since_epoch().count());
    cycle->stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    // The registration lives until this runner has ended; dispatching only queues the block.
    dispatch(*registration, std::move(cycle));
  }
}

std::shared_ptr<SimulatedSystemAudio::Cycle> SimulatedSystemAudio::makeCycle(
    const AudioStreamBasicDescription& format, std::uint32_t frames, const OutputSource& source) {
  const std::uint32_t channels = std::max<std::uint32_t>(format.mChannelsPerFrame, 1);
  // Starts as silence, which is what the client receives when no source is set. The source fills
  // interleaved samples whatever the layout of the format.
  std::vector<float> samples(std::size_t{frames} * channels, 0.0f);
  if (source) source(samples, channels);
  auto cycle = std::make_shared<Cycle>();
  const std::uint32_t sampleBytes = std::max<std::uint32_t>(format.mBitsPerChannel / 8, 1);
  const bool planar = isNonInterleaved(format);
  // A planar format gets one buffer per channel, any other a single shared one. For 480 stereo
  // frames of 32-bit floats that is two buffers of 1920 bytes or one of 3840.
  const std::uint32_t bufferCount = planar ? channels : 1;
  const std::uint32_t perBuffer = planar ? 1 : channels;
  cycle->storage.resize(bufferCount);
  for (std::uint32_t b = 0; b < bufferCount; ++b) {
    std::vector<std::uint8_t>& bytes = cycle->storage[b];
    bytes.resize(std::size_t{frames} * perBuffer * sampleBytes);
    for (std::uint32_t f = 0; f < frames; ++f) {
      for (std::uint32_t c = 0; c < perBuffer; ++c) {
        // With two channels, frame 3 of channel 1 is sample 7. In a planar format it goes to byte
        // 12 of buffer 1, in an interleaved one to byte 28 of the only buffer.
        float value = samples[std::size_t{f} * channels + (planar ? b : c)];
        writeSample(format, value, bytes.data() + (std::size_t{f} * perBuffer + c) * sampleBytes);
      }
    }
    // The storage got its final size before the loop and `bytes` is not resized again, so this
    // pointer stays valid as long as the cycle.
    cycle->list.mBuffers.push_back(
        {perBuffer, static_cast<std::uint32_t>(bytes.size()), bytes.data()});
  }
  return cycle;
}

void SimulatedSystemAudio::dispatch(IOProcRegistration& registration, std::shared_ptr<Cycle> cycle) {
  // The closure holds its own copy of the block and shares the cycle, so it can still run after
  // the proc was stopped or destroyed. Stopping a proc ends new cycles but does not wait for those
  // already queued.
  registration.queue->async([block = registration.block, cycle = std::move(cycle)] {
    // One stamp serves as the current, input and output time, and there is no output list to fill.
    block(&cycle->stamp, &cycle->list, &cycle->stamp, nullptr, &cycle->stamp);
  });
}

}  // namespace platform
