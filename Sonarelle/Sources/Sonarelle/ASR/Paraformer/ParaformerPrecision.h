// ParaformerPrecision is the weight precision of the Paraformer encoder and decoder: it names
// their models.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonarelle {

class ParaformerPrecision {
 public:
  enum Case : std::uint8_t { fp16, int8 };

  constexpr ParaformerPrecision(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<ParaformerPrecision, 2> allCases() { return {fp16, int8}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<ParaformerPrecision> fromRawValue(std::string_view rawValue);

  // "fp16" or "int8".
  std::string_view rawValue() const;
  // "ParaformerEncoder" or "ParaformerEncoder_int8".
  std::string_view encoderModelName() const;
  // "ParaformerDecoder" or "ParaformerDecoder_int8".
  std::string_view decoderModelName() const;

 private:
  Case value_;
};

}  // namespace sonarelle
