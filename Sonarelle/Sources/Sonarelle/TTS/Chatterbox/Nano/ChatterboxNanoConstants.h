// ChatterboxNanoOutputCapacity is the output capacity of the ChatterboxNano models: how many
// flow tokens and mel frames one synthesis may produce. The extended capacity doubles both and
// selects the extended flow and vocoder model files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonarelle {

class ChatterboxNanoOutputCapacity {
 public:
  enum Case : std::uint8_t { standard, extended };

  constexpr ChatterboxNanoOutputCapacity(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<ChatterboxNanoOutputCapacity, 2> allCases() {
    return {standard, extended};
  }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<ChatterboxNanoOutputCapacity> fromRawValue(std::string_view rawValue);

  // "standard" or "extended".
  std::string_view rawValue() const;
  // Flow tokens per synthesis: 500 or 1000.
  int flowTokenBucket() const;
  // Mel frames per synthesis: 1000 or 2000.
  int melFrameBucket() const;

 private:
  Case value_;
};

}  // namespace sonarelle
