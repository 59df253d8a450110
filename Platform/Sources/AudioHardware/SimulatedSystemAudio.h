// SimulatedSystemAudio is the part of the simulated machine that captures what it plays: process
// taps, the aggregate devices that carry them, and the IO procs that deliver the tapped audio.
// It belongs to AudioHardwareSimulation (systemAudio()) and is reset with it.
//
// What the machine plays comes from an output source, converted to the tap format (48,000 Hz
// interleaved stereo Float32 unless a test sets another) and delivered in cycles of
// ioBufferFrames frames (480 by default), one cycle per cycle duration of the simulation's clock
// while an IO proc is started. Tests may also hand a buffer list of their own to every started
// proc with deliverInput. Every call of AudioHardwareTaps.h and AudioDeviceIO.h is recorded, and
// each operation can be made to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "AudioHardware/AudioDeviceIO.h"
#include "AudioHardware/AudioHardwareTypes.h"
#include "AudioHardware/CATapDescription.h"
#include "AudioHardware/CFPropertyList.h"

namespace platform {

class AudioHardwareSimulation;

enum class SystemAudioOperation {
  createProcessTap,
  createAggregateDevice,
  createIOProc,
  startDevice,
  stopDevice,
  destroyIOProc,
  destroyAggregateDevice,
  destroyProcessTap,
};

struct SystemAudioCall {
  SystemAudioOperation operation = SystemAudioOperation::createProcessTap;
  // The tap or device the call made or named; kAudioObjectUnknown when a creation failed.
  AudioObjectID objectID = kAudioObjectUnknown;
  OSStatus status = noErr;

  friend bool operator==(const SystemAudioCall&, const SystemAudioCall&) = default;
};

struct ProcessTapRecord {
  AudioObjectID tapID = kAudioObjectUnknown;
  CATapDescription description;
  bool destroyed = false;
};

struct AggregateDeviceRecord {
  AudioObjectID deviceID = kAudioObjectUnknown;
  CFDictionary description;
  bool destroyed = false;
};

class SimulatedSystemAudio {
 public:
  // Fills `samples`, interleaved frames of `channels` samples in [-1, 1] at the tap rate, with
  // what the machine plays next and returns the frames filled; the rest is silence. Called on
  // the hardware's IO thread, without any lock of the simulation held.
  using OutputSource = std::function<std::size_t(std::span<float> samples, std::uint32_t channels)>;

  explicit SimulatedSystemAudio(AudioHardwareSimulation& hardware);
  ~SimulatedSystemAudio();
  SimulatedSystemAudio(const SimulatedSystemAudio&) = delete;
  SimulatedSystemAudio& operator=(const SimulatedSystemAudio&) = delete;

  // Stops every IO proc and forgets taps, aggregate devices, procs, records, failures, the
  // source and the format. Aggregate devices leave the device list.
  void reset();

  // ---- Configuration
  // Linear PCM, Float32 or signed 16-bit, interleaved or not; read by taps made afterwards.
  void setTapFormat(const AudioStreamBasicDescription& format);
  AudioStreamBasicDescription tapFormat() const;
  void setIOBufferFrames(std::uint32_t frames);
  void setOutputSource(OutputSource source);
  // The operation then answers `status` and changes nothing; noErr removes the failure.
  void setFailure(SystemAudioOperation operation, OSStatus status);
  // Reads of kAudioTapPropertyFormat on taps made afterwards answer `status` (noErr: succeed).
  void setTapFormatFailure(bool dataSize, OSStatus status);

  // ---- Inspection
  std::vector<SystemAudioCall> calls() const;
  std::vector<ProcessTapRecord> processTaps() const;
  std::vector<AggregateDeviceRecord> aggregateDevices() const;
  // IO procs registered and not destroyed, and of those the started ones.
  std::size_t ioProcCount() const;
  std::size_t runningIOProcCount() const;

  // ---- Input
  // Dispatches a copy of `input` (null data stays null) to every started proc; returns how many.
  std::size_t deliverInput(const AudioBufferList& input);

  // ---- Used by the hardware functions
  OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* outTapID);
  OSStatus destroyProcessTap(AudioObjectID tapID);
  OSStatus createAggregateDevice(const CFDictionary& description, AudioObjectID* outDeviceID);
  OSStatus destroyAggregateDevice(AudioObjectID deviceID);
  OSStatus createIOProc(AudioObjectID device, DispatchQueue* queue, AudioDeviceIOBlock block,
                        AudioDeviceIOProcID* outIOProcID);
  OSStatus destroyIOProc(AudioObjectID device, AudioDeviceIOProcID ioProcID);
  OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID ioProcID);
  OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID ioProcID);

 private:
  struct Tap;
  struct Aggregate;
  struct Cycle;

  OSStatus failureLocked(SystemAudioOperation operation) const;
  // The proc registered on `device` under that ID, or null.
  IOProcRegistration* procLocked(AudioObjectID device, AudioDeviceIOProcID ioProcID) const;
  OSStatus record(SystemAudioOperation operation, AudioObjectID objectID, OSStatus status);
  // Stops the proc's runner; waits for it outside the lock.
  void stopRunner(IOProcRegistration* registration, std::unique_lock<std::mutex>& lock);
  void run(IOProcRegistration* registration, std::uint64_t generation);
  static std::shared_ptr<Cycle> makeCycle(const AudioStreamBasicDescription& format,
                                          std::uint32_t frames, const OutputSource& source);
  static void dispatch(IOProcRegistration& registration, std::shared_ptr<Cycle> cycle);

  AudioHardwareSimulation& hardware_;
  mutable std::mutex mutex_;
  AudioStreamBasicDescription tapFormat_;
  std::uint32_t ioBufferFrames_ = 480;
  OutputSource source_;
  std::map<SystemAudioOperation, OSStatus> failures_;
  std::optional<std::pair<bool, OSStatus>> tapFormatFailure_;
  std::vector<SystemAudioCall> calls_;
  std::vector<ProcessTapRecord> tapRecords_;
  std::vector<AggregateDeviceRecord> aggregateRecords_;
  std::map<AudioObjectID, std::unique_ptr<Tap>> taps_;
  std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates_;
  std::map<IOProcRegistration*, std::unique_ptr<IOProcRegistration>> procs_;
  double sampleTime_ = 0;
};

}  // namespace platform
