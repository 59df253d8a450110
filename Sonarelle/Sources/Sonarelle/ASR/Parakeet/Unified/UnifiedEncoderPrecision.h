// UnifiedEncoderPrecision selects the 8-bit or 16-bit weights of a unified recogniser's encoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonarelle {

class UnifiedEncoderPrecision {
 public:
  enum Case : std::uint8_t { int8, fp16 };

  constexpr UnifiedEncoderPrecision(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<UnifiedEncoderPrecision, 2> allCases() { return {int8, fp16}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<UnifiedEncoderPrecision> fromRawValue(std::string_view rawValue);

  // "int8" or "fp16".
  std::string_view rawValue() const;

 private:
  Case value_;
};

}  // namespace sonarelle
