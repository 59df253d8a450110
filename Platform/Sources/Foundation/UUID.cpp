/*
 * Makes 16-byte identifiers and converts them to and from their 36-character text. Parsing and
 * writing share hyphenBefore, so both agree on the layout, and both walk the bytes in order, two
 * digits a byte.
 */
#include "Foundation/UUID.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace platform {

namespace {

// Byte offsets at which the canonical form places a hyphen before the byte.
bool hyphenBefore(size_t byteIndex) {
  // The 8-4-4-4-12 digits are 4, 2, 2, 2 and 6 bytes, so the groups after the first begin at bytes
  // 4, 6, 8 and 10.
  return byteIndex == 4 || byteIndex == 6 || byteIndex == 8 || byteIndex == 10;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID UUID::random() {
  Bytes bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n >= 0) {
      filled += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // No getrandom (an old kernel or a seccomp filter): the library's device serves instead.
    std::random_device device;
    // Keeps the bytes already filled and completes the rest, which also ends the outer loop.
    for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<std::uint8_t>(device());
  }
  // The low four bits stay random: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  size_t position = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The position moves past a hyphen only where one is due; 32 digits and 4 hyphens make 36, so
    // the last read is at index 35.
    if (hyphenBefore(i) && text[position++] != '-') return std::nullopt;
    int high = hexValue(text[position]);
    int low = hexValue(text[position + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    position += 2;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (hyphenBefore(i)) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return text;
}

}  // namespace platform
