// Options that choose the PocketTTS model files: the precision of the flow-LM step model and
// where the models run (GPU, Neural Engine, or the Neural Engine with one stateful model).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonarelle {

// fp16 selects the plain flow-LM step file, int8 its v2 file; only the GPU placement reads it.
enum class PocketTtsPrecision : std::uint8_t { fp16, int8 };

class PocketTtsModelPlacement {
 public:
  enum Case : std::uint8_t { gpu, ane, aneState };

  constexpr PocketTtsModelPlacement(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<PocketTtsModelPlacement, 3> allCases() { return {gpu, ane, aneState}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<PocketTtsModelPlacement> fromRawValue(std::string_view rawValue);

  // "gpu", "ane" or "ane-state".
  std::string_view rawValue() const;

 private:
  Case value_;
};

}  // namespace sonarelle
