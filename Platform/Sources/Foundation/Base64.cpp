/*
 * Converts between bytes and padded Base64 text, using one alphabet string and a reverse table
 * computed from it at compile time, so both directions share the same mapping. The tolerant
 * decoder filters its input and hands the rest to the strict one, and the text encoder forwards to
 * the byte encoder. Three bytes and four characters both hold 24 bits, which pass through one
 * 32-bit integer per group.
 */
#include "Foundation/Base64.h"

#include <algorithm>
#include <array>

namespace platform::Base64 {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kNotInAlphabet = -1;

// Covers all 256 byte values, so a character cast to unsigned char can index the table without a
// range check.
constexpr std::array<int, 256> makeValues() {
  std::array<int, 256> values{};
  for (int& value : values) value = kNotInAlphabet;
  for (std::size_t index = 0; index < kAlphabet.size(); ++index) {
    values[static_cast<unsigned char>(kAlphabet[index])] = static_cast<int>(index);
  }
  return values;
}

constexpr std::array<int, 256> kValues = makeValues();

}  // namespace

std::optional<std::vector<std::uint8_t>> decoded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool lastGroup = group + 4 == text.size();
    std::size_t padding = 0;
    // "=" counts as padding only at the end of the last group. Anywhere else it is looked up like
    // other characters and, not being in the alphabet, makes decoding fail.
    if (lastGroup && text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (std::size_t offset = 0; offset < 4; ++offset) {
      int value = 0;
      if (offset < 4 - padding) {
        value = kValues[static_cast<unsigned char>(text[group + offset])];
        if (value == kNotInAlphabet) return std::nullopt;
      }
      // Padding shifts in zeros to keep the bytes aligned: "TQ==" gives 19, 16, 0, 0, so bits is
      // 0x4D0000 and only 0x4D is kept.
      bits = bits << 6 | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(bits));
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> decodedIgnoringUnknownCharacters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char character : text) {
    if (character == '=' || kValues[static_cast<unsigned char>(character)] != kNotInAlphabet) {
      kept.push_back(character);
    }
  }
  return decoded(kept);
}

std::string encoded(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t start = 0; start < bytes.size(); start += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - start);
    std::uint32_t bits = 0;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      bits = bits << 8 | (offset < count ? bytes[start + offset] : 0u);
    }
    for (std::size_t offset = 0; offset < 4; ++offset) {
      // count bytes need count + 1 characters: one byte gives two characters and "==".
      text.push_back(offset <= count ? kAlphabet[bits >> (18 - 6 * offset) & 0x3f] : '=');
    }
  }
  return text;
}

std::string encoded(std::string_view bytes) {
  return encoded(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace platform::Base64
