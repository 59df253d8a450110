// VesquaChunk is the block size of one Vesqua model call; each model file is compiled for one. A
// model frame is 256 samples, 16 ms at 16 kHz.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonarelle {

class VesquaChunk {
 public:
  enum Case : std::uint8_t { realtime16ms, batch256ms };

  constexpr VesquaChunk(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<VesquaChunk, 2> allCases() { return {realtime16ms, batch256ms}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<VesquaChunk> fromRawValue(std::string_view rawValue);

  // "16ms" or "256ms".
  std::string_view rawValue() const;

  // Samples of one model call: 256 or 4,096.
  constexpr int samplesPerCall() const { return value_ == realtime16ms ? 256 : 4096; }
  // Model frames of one call: 1 or 16.
  constexpr int framesPerCall() const { return samplesPerCall() / 256; }

 private:
  Case value_;
};

}  // namespace sonarelle
