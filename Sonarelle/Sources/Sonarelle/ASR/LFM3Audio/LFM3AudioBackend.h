// LFM3AudioBackend is which runtime carries the recogniser's language-model backbone: Core ML
// stage models with a top-k head, or a Core AI bundle (OS version 27 or later only).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace sonarelle {

class LFM3AudioBackend {
 public:
  enum Case : std::uint8_t { coreML, coreAI };

  constexpr LFM3AudioBackend(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<LFM3AudioBackend, 2> allCases() { return {coreML, coreAI}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive: "CoreML" is none).
  static std::optional<LFM3AudioBackend> fromRawValue(std::string_view rawValue);

  // "coreml" or "coreai".
  std::string_view rawValue() const;

  // Whether this system can run the Core AI backbone: OS version 27 or later.
  static bool coreAIAvailable();

 private:
  Case value_;
};

}  // namespace sonarelle

// Hashes the raw value, so equal cases hash equally.
template <>
struct std::hash<sonarelle::LFM3AudioBackend> {
  std::size_t operator()(sonarelle::LFM3AudioBackend backend) const noexcept {
    return std::hash<std::string_view>{}(backend.rawValue());
  }
};
