/*
 * Answers code and token queries from one table indexed by the enum's numeric value, so table and
 * enum must stay in the same order: english is 5 and finds "en", 64.
 */
#include "ASR/Canary/CanaryLanguage.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

namespace {

// A table with too few rows would still compile, its last entries having an empty code and token
// 0.
struct Entry {
  std::string_view code;
  std::int32_t tokenId;
};

// In case order.
constexpr std::array<Entry, 25> kEntries = {{
    {"bg", 46},  {"hr", 58},  {"cs", 59},  {"da", 60},  {"nl", 62},  {"en", 64},  {"et", 66},
    {"fi", 70},  {"fr", 71},  {"de", 78},  {"el", 79},  {"hu", 89},  {"it", 99},  {"lv", 117},
    {"lt", 120}, {"mt", 127}, {"pl", 150}, {"pt", 151}, {"ro", 154}, {"ru", 157}, {"sk", 167},
    {"sl", 168}, {"es", 171}, {"sv", 175}, {"uk", 192},
}};

}  // namespace

std::array<CanaryLanguage, 25> CanaryLanguage::allCases() {
  // CanaryLanguage has no default constructor, so a list shorter than 25 does not compile.
  return {bulgarian, croatian, czech,      danish,     dutch,   english,    estonian,
          finnish,   french,   german,     greek,      hungarian, italian,  latvian,
          lithuanian, maltese, polish,     portuguese, romanian, russian,   slovak,
          slovenian, spanish,  swedish,    ukrainian};
}

std::optional<CanaryLanguage> CanaryLanguage::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<CanaryLanguage>(rawValue);
}

std::string_view CanaryLanguage::rawValue() const { return kEntries[value_].code; }

std::int32_t CanaryLanguage::tokenId() const { return kEntries[value_].tokenId; }

}  // namespace sonarelle
