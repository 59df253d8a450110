// Byte helpers shared by the native messaging tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sablewick::testing {

inline std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::vector<std::string> texts(const std::vector<std::vector<std::uint8_t>>& messages) {
  std::vector<std::string> result;
  for (const auto& message : messages) result.push_back(text(message));
  return result;
}

// A frame as the browser writes it: the little-endian length, then the payload.
inline std::string frameText(std::string_view payload) {
  std::string frame;
  for (int shift = 0; shift < 32; shift += 8) {
    frame.push_back(static_cast<char>(payload.size() >> shift));
  }
  frame.append(payload);
  return frame;
}

inline std::vector<std::uint8_t> frameBytes(std::string_view payload) {
  return bytes(frameText(payload));
}

// A JSON array of exactly `size` bytes (at least 2).
inline std::string jsonArrayOfSize(std::size_t size) {
  std::string array(size, ' ');
  array.front() = '[';
  array.back() = ']';
  return array;
}

}  // namespace sablewick::testing
