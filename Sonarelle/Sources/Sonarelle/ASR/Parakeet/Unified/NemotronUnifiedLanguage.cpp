/*
 * Gives each language case its code and prompt id from one constant table. The case's numeric
 * value is the row index, so rawValue and promptId need no search, but the rows must stay in the
 * order of the enum. A row out of place would still compile and pair a language with the wrong
 * prompt.
 */
#include "ASR/Parakeet/Unified/NemotronUnifiedLanguage.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

namespace {

struct LanguageEntry {
  std::string_view code;
  int promptId;
};

// In case order.
constexpr std::array<LanguageEntry, NemotronUnifiedLanguage::caseCount> kLanguages{{
    {"auto", 127}, {"bg", 30}, {"cs", 22}, {"da", 25}, {"de", 9},  {"el", 21}, {"en", 0},
    {"es", 3},     {"et", 60}, {"fi", 26}, {"fr", 8},  {"hr", 29}, {"hu", 23}, {"it", 15},
    {"lt", 31},    {"lv", 61}, {"mt", 102}, {"nl", 16}, {"pl", 17}, {"pt", 13}, {"ro", 20},
    {"ru", 11},    {"sk", 28}, {"sl", 62}, {"sv", 24}, {"uk", 19},
}};

}  // namespace

const std::array<NemotronUnifiedLanguage, NemotronUnifiedLanguage::caseCount>&
NemotronUnifiedLanguage::allCases() {
  static const std::array<NemotronUnifiedLanguage, caseCount> cases = [] {
    // The class has no default constructor, so the array starts with placeholders that the loop
    // then overwrites.
    std::array<NemotronUnifiedLanguage, caseCount> all{auto_, auto_, auto_, auto_, auto_, auto_, auto_,
                                                       auto_, auto_, auto_, auto_, auto_, auto_, auto_,
                                                       auto_, auto_, auto_, auto_, auto_, auto_, auto_,
                                                       auto_, auto_, auto_, auto_, auto_};
    for (std::size_t i = 0; i < caseCount; ++i) all[i] = static_cast<Case>(i);
    return all;
  }();
  return cases;
}

std::optional<NemotronUnifiedLanguage> NemotronUnifiedLanguage::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<NemotronUnifiedLanguage>(rawValue);
}

// Case de has the value 4, and row 4 is {"de", 9}.
std::string_view NemotronUnifiedLanguage::rawValue() const { return kLanguages[value_].code; }

int NemotronUnifiedLanguage::promptId() const { return kLanguages[value_].promptId; }

}  // namespace sonarelle
