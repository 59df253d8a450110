// SenseVoiceEncoderPrecision is the weight precision of the SenseVoice encoder: it names the
// encoder's model and the compute units it loads with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ModelRuntime/MLModelConfiguration.h"

namespace sonarelle {

class SenseVoiceEncoderPrecision {
 public:
  enum Case : std::uint8_t { fp16, int8, fp32 };

  constexpr SenseVoiceEncoderPrecision(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<SenseVoiceEncoderPrecision, 3> allCases() { return {fp16, int8, fp32}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<SenseVoiceEncoderPrecision> fromRawValue(std::string_view rawValue);

  // "fp16", "int8" or "fp32".
  std::string_view rawValue() const;
  // "SenseVoiceSmall", "SenseVoiceSmall_int8" or "SenseVoiceSmall_fp32".
  std::string_view encoderModelName() const;
  // CPU and Neural Engine for fp16 and int8, every unit for fp32.
  platform::MLComputeUnits encoderComputeUnits() const;

 private:
  Case value_;
};

}  // namespace sonarelle
