// CtcModelVariant names the two published sizes of the CTC spotting model pair and, for each, the
// model-hub repository and cache folder it comes from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "ModelNames/Repo.h"

namespace sonarelle {

class CtcModelVariant {
 public:
  enum Case : std::uint8_t { ctc110m, ctc06b };

  constexpr CtcModelVariant(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<CtcModelVariant, 2> allCases() { return {ctc110m, ctc06b}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);

  // "ctc110m" or "ctc06b".
  std::string_view rawValue() const;
  // "Parakeet CTC 110M (hybrid)" or "Parakeet CTC 0.6B (pure)".
  std::string_view displayName() const;
  // Repo::parakeetCtc110m or Repo::parakeetCtc06b.
  Repo repo() const;

 private:
  Case value_;
};

}  // namespace sonarelle

template <>
struct std::hash<sonarelle::CtcModelVariant> {
  std::size_t operator()(sonarelle::CtcModelVariant variant) const noexcept {
    return static_cast<std::size_t>(static_cast<sonarelle::CtcModelVariant::Case>(variant));
  }
};
