/*
 * Answers property reads from a stored variant: dataSize reports how many bytes the value takes
 * and copyData writes them out, each with one handler per stored shape. Numbers and records share
 * copyFixed, lists may be cut short, and a string leaves as a pointer to a new object, not as
 * text.
 */
#include "AudioHardware/PropertyValue.h"

#include <algorithm>

#include "AudioHardware/CFString.h"

namespace platform {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the overload for the stored
// type.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Checks the room before writing, so a refused read leaves both `data` and `*ioDataSize` as they
// were.
OSStatus copyFixed(const void* source, std::uint32_t size, std::uint32_t* ioDataSize, void* data) {
  if (*ioDataSize < size) return kAudioHardwareBadPropertySizeError;
  std::memcpy(data, source, size);
  *ioDataSize = size;
  return noErr;
}

}  // namespace

std::uint32_t PropertyValue::dataSize() const {
  return std::visit(Overloaded{
                        [](std::uint32_t) { return std::uint32_t{sizeof(std::uint32_t)}; },
                        [](const std::vector<AudioObjectID>& ids) {
                          return static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
                        },
                        [](const StringValue&) { return std::uint32_t{sizeof(CFStringRef)}; },
                        [](const std::vector<std::uint8_t>& bytes) {
                          return static_cast<std::uint32_t>(bytes.size());
                        },
                    },
                    storage_);
}

OSStatus PropertyValue::copyData(std::uint32_t* ioDataSize, void* data) const {
  return std::visit(
      Overloaded{
          [&](std::uint32_t value) { return copyFixed(&value, sizeof value, ioDataSize, data); },
          [&](const std::vector<AudioObjectID>& ids) {
            // The division drops a partial element: with four-byte IDs, room for 10 bytes gives
            // two IDs and a reported size of 8.
            std::size_t count =
                std::min<std::size_t>(ids.size(), *ioDataSize / sizeof(AudioObjectID));
            if (count > 0) std::memcpy(data, ids.data(), count * sizeof(AudioObjectID));
            *ioDataSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
            return noErr;
          },
          [&](const StringValue& value) {
            if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
            // Made only after the size check, so a refused read leaves no object behind that
            // nobody would release.
            CFStringRef string = CFStringCreateWithString(value.text);
            std::memcpy(data, &string, sizeof string);
            *ioDataSize = sizeof string;
            return noErr;
          },
          [&](const std::vector<std::uint8_t>& bytes) {
            return copyFixed(bytes.data(), static_cast<std::uint32_t>(bytes.size()), ioDataSize,
                             data);
          },
      },
      storage_);
}

}  // namespace platform
