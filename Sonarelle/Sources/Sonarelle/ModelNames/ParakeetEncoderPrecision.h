// ParakeetEncoderPrecision selects the encoder file of the Parakeet v3 repository.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonarelle {

class ParakeetEncoderPrecision {
 public:
  enum Case : std::uint8_t { int8, int8V2, int4 };

  constexpr ParakeetEncoderPrecision(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<ParakeetEncoderPrecision, 3> allCases() {
    return {int8, int8V2, int4};
  }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<ParakeetEncoderPrecision> fromRawValue(std::string_view rawValue);

  // "int8", "int8-v2" or "int4".
  std::string_view rawValue() const;
  // "Encoder.mlmodelc", "Encoder_v2.mlmodelc" or "EncoderInt4.mlmodelc".
  std::string_view encoderFileName() const;

 private:
  Case value_;
};

}  // namespace sonarelle
