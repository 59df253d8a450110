// Small helpers for reading hardware properties: a typed read that throws CoreAudioError, the
// system's device list, and the text forms of four-character codes and property addresses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "AudioCapture/CoreAudioError.h"
#include "AudioHardware/AudioHardwareTypes.h"
#include "AudioHardware/AudioObject.h"

namespace sablewick::CoreAudio {

// Reads the property at `address` of `object` into a copy of `defaultValue`: first its data
// size, then the data. A string property is read as a platform::CFStringRef that belongs to the
// caller. Throws CoreAudioError with the status of the call that failed.
template <class Value>
Value read(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress& address,
           Value defaultValue) {
  static_assert(std::is_trivially_copyable_v<Value>);
  std::uint32_t size = 0;
  platform::OSStatus status =
      platform::AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
  if (status != platform::noErr) throw CoreAudioError::failedToReadDataSize(address, status);
  Value value = defaultValue;
  // Never more than the value holds, whatever size the hardware reported.
  size = std::min<std::uint32_t>(size, sizeof(Value));
  status = platform::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
  if (status != platform::noErr) throw CoreAudioError::failedToReadData(address, status);
  return value;
}

// The system object's device list; empty when it cannot be read.
std::vector<platform::AudioObjectID> availableDevices();

// The code's four bytes, most significant first, as UTF-8 text; empty when they are not UTF-8.
std::string fourCharString(std::uint32_t code);

// selector/scope/element as four-character strings, element 0 as "main": "dev#/glob/main".
std::string describe(const platform::AudioObjectPropertyAddress& address);

}  // namespace sablewick::CoreAudio
