// CanaryLanguage is one of the 25 languages Canary transcribes; its raw value is the two-letter
// code and its token id the token that names it in a task prompt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonarelle {

class CanaryLanguage {
 public:
  enum Case : std::uint8_t {
    bulgarian, croatian, czech, danish, dutch, english, estonian, finnish, french,
    german, greek, hungarian, italian, latvian, lithuanian, maltese, polish, portuguese,
    romanian, russian, slovak, slovenian, spanish, swedish, ukrainian,
  };

  constexpr CanaryLanguage(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static std::array<CanaryLanguage, 25> allCases();
  // The language whose code is exactly `rawValue` (lower case), or none.
  static std::optional<CanaryLanguage> fromRawValue(std::string_view rawValue);

  // "bg", "hr", … "uk".
  std::string_view rawValue() const;
  std::int32_t tokenId() const;

 private:
  Case value_;
};

}  // namespace sonarelle
