// UUID is a 128-bit universally unique identifier. The system makes random (version 4) ids for
// temporary file names, segment and track ids and job ids, and writes them in the canonical
// upper-case form, for example "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A new random version 4 UUID from the kernel's random source.
  static UUID random();

  // Parses the canonical 8-4-4-4-12 hexadecimal form, in either letter case; anything else gives
  // nothing.
  static std::optional<UUID> fromString(std::string_view text);

  // The canonical form: 36 characters, upper-case hexadecimal digits and four hyphens.
  std::string uuidString() const;

  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_;
};

}  // namespace platform
