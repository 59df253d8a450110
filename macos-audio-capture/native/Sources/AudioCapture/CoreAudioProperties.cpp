/*
 * Reads the system's device list in two steps, size then data, and renders four-character codes
 * and property addresses as text for error messages.
 */
#include "AudioCapture/CoreAudioProperties.h"

#include "Foundation/UnicodeText.h"

namespace sablewick::CoreAudio {

std::vector<platform::AudioObjectID> availableDevices() {
  const platform::AudioObjectPropertyAddress address{platform::kAudioHardwarePropertyDevices,
                                                     platform::kAudioObjectPropertyScopeGlobal,
                                                     platform::kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (platform::AudioObjectGetPropertyDataSize(platform::kAudioObjectSystemObject, &address, 0,
                                               nullptr, &size) != platform::noErr) {
    return {};
  }
  // The division drops an incomplete trailing ID: a reported 10 bytes gives two 4-byte IDs, and
  // the size is then set to 8 so the read cannot overrun the buffer.
  std::vector<platform::AudioObjectID> devices(size / sizeof(platform::AudioObjectID));
  if (devices.empty()) return {};
  size = static_cast<std::uint32_t>(devices.size() * sizeof(platform::AudioObjectID));
  if (platform::AudioObjectGetPropertyData(platform::kAudioObjectSystemObject, &address, 0, nullptr,
                                           &size, devices.data()) != platform::noErr) {
    return {};
  }
  // A shorter answer than announced keeps only what was written.
  devices.resize(size / sizeof(platform::AudioObjectID));
  return devices;
}

std::string fourCharString(std::uint32_t code) {
  // Each cast keeps only the lowest byte of the shifted code, so 0x64657623 becomes "dev#".
  std::string text{static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                   static_cast<char>(code >> 8), static_cast<char>(code)};
  return platform::UnicodeText::isValidUTF8(text) ? text : std::string();
}

std::string describe(const platform::AudioObjectPropertyAddress& address) {
  // The main element is 0, which would otherwise come out as four NUL characters, since those are
  // valid UTF-8.
  std::string element = address.mElement == platform::kAudioObjectPropertyElementMain
                            ? std::string("main")
                            : fourCharString(address.mElement);
  return fourCharString(address.mSelector) + "/" + fourCharString(address.mScope) + "/" + element;
}

}  // namespace sablewick::CoreAudio
