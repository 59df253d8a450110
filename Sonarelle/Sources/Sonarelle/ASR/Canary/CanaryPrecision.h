// CanaryPrecision is the weight precision of the Canary encoder and decoder files; the model
// catalogue picks the file names from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonarelle {

class CanaryPrecision {
 public:
  enum Case : std::uint8_t { int4, fp16, int8 };

  constexpr CanaryPrecision(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<CanaryPrecision, 3> allCases() { return {int4, fp16, int8}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<CanaryPrecision> fromRawValue(std::string_view rawValue);

  // "int4", "fp16" or "int8".
  std::string_view rawValue() const;

 private:
  Case value_;
};

}  // namespace sonarelle
