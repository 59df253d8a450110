// Process taps and aggregate devices of the simulated hardware. A process tap captures what
// processes play; its format is the property kAudioTapPropertyFormat (an
// AudioStreamBasicDescription). An aggregate device made with a tap list carries the taps as
// its input: it appears in the device list with an input stream of the tap's channels, and an
// IO proc on it (AudioDeviceIO.h) receives the tapped audio.
#pragma once

#include "AudioHardware/AudioHardwareTypes.h"
#include "AudioHardware/CATapDescription.h"
#include "AudioHardware/CFPropertyList.h"

namespace platform {

inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCharCode("tfmt");

// Keys of an aggregate device's description and of the entries of its tap list.
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioAggregateDeviceMainSubDeviceKey = "master";
inline constexpr const char* kAudioAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr const char* kAudioSubTapDriftCompensationKey = "drift";
inline constexpr const char* kAudioSubTapUIDKey = "uid";

// Makes a tap and writes its object ID; on failure writes kAudioObjectUnknown.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description,
                                       AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID);
// The description needs a string "uid" not used by another device, a string "name", and a tap
// list whose entries name live taps by "uid"; otherwise kAudioHardwareIllegalOperationError.
OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description,
                                            AudioObjectID* outDeviceID);
// Also stops and destroys the device's IO procs.
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID);

}  // namespace platform
