// NemotronUnifiedLanguage is the language prompt of the multilingual unified recogniser: the
// language code (the raw value) and the prompt id the encoder receives for it. `auto_`
// (automatic detection, raw value "auto") carries a trailing underscore because `auto` is a C++
// keyword. Prompt ids are fixed by the model and follow no order of the codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace sonarelle {

class NemotronUnifiedLanguage {
 public:
  enum Case : std::uint8_t {
    auto_, bg, cs, da, de, el, en, es, et, fi, fr, hr, hu,
    it, lt, lv, mt, nl, pl, pt, ro, ru, sk, sl, sv, uk,
  };
  static constexpr std::size_t caseCount = 26;

  constexpr NemotronUnifiedLanguage(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The 26 languages in declaration order.
  static const std::array<NemotronUnifiedLanguage, caseCount>& allCases();
  // The language whose code is exactly `rawValue`, or none.
  static std::optional<NemotronUnifiedLanguage> fromRawValue(std::string_view rawValue);

  // The language code ("auto", "bg", …).
  std::string_view rawValue() const;
  // The encoder's language prompt: 127 for auto, 0 for en, …
  int promptId() const;

 private:
  Case value_;
};

}  // namespace sonarelle

template <>
struct std::hash<sonarelle::NemotronUnifiedLanguage> {
  std::size_t operator()(sonarelle::NemotronUnifiedLanguage language) const noexcept {
    return std::hash<std::string_view>()(language.rawValue());
  }
};
