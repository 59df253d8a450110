// PropertyValue is the value of one property of a simulated hardware object, in the shape a
// property read hands it out: a 32-bit number (a default device), a list of object IDs (the
// device list), a string object (a UID or name) or a fixed record (a stream format).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "AudioHardware/AudioHardwareTypes.h"

namespace platform {

class PropertyValue {
 public:
  static PropertyValue uint32(std::uint32_t value) { return PropertyValue(value); }
  static PropertyValue objectIDs(std::vector<AudioObjectID> ids) {
    return PropertyValue(std::move(ids));
  }
  // Read as a new CFStringRef that belongs to the reader.
  static PropertyValue string(std::string text) {
    return PropertyValue(StringValue{std::move(text)});
  }
  static PropertyValue bytes(std::vector<std::uint8_t> bytes) {
    return PropertyValue(std::move(bytes));
  }
  // The bytes of a plain record such as an AudioStreamBasicDescription.
  template <class Record>
  static PropertyValue record(const Record& value) {
    static_assert(std::is_trivially_copyable_v<Record>);
    std::vector<std::uint8_t> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &value, sizeof(Record));
    return PropertyValue(std::move(bytes));
  }

  // The size a data-size query reports.
  std::uint32_t dataSize() const;
  // Writes the value into `data`, which has room for `*ioDataSize` bytes, and sets `*ioDataSize`
  // to the bytes written. A list is cut to the whole elements that fit; any other shape needs its
  // full size and otherwise fails with kAudioHardwareBadPropertySizeError.
  OSStatus copyData(std::uint32_t* ioDataSize, void* data) const;

 private:
  struct StringValue {
    std::string text;
  };
  using Storage = std::variant<std::uint32_t, std::vector<AudioObjectID>, StringValue,
                               std::vector<std::uint8_t>>;

  template <class Alternative>
  explicit PropertyValue(Alternative value)
      : storage_(std::in_place_type<Alternative>, std::move(value)) {}

  Storage storage_;
};

}  // namespace platform
