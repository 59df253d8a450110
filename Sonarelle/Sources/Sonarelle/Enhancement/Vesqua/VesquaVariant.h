// VesquaVariant is the generation of the Vesqua voice-enhancement model to load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonarelle {

class VesquaVariant {
 public:
  enum Case : std::uint8_t { v13, v12 };

  constexpr VesquaVariant(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<VesquaVariant, 2> allCases() { return {v13, v12}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<VesquaVariant> fromRawValue(std::string_view rawValue);

  // "v1.3" or "v1.2".
  std::string_view rawValue() const;

 private:
  Case value_;
};

}  // namespace sonarelle
