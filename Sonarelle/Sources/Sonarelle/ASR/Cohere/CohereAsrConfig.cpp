/*
 * Holds the table behind the Cohere languages and builds each language's decoder prompt from it.
 */
#include "ASR/Cohere/CohereAsrConfig.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle::CohereAsrConfig {
namespace {

// The accessors index the table directly with the case value and check no bounds, so a new
// language needs its row at the same position as its case.
struct LanguageRow {
  std::string_view code;
  std::string_view englishName;
  int tokenId;
};

// Indexed by Language::Case.
constexpr std::array<LanguageRow, 14> kLanguages = {{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

}  // namespace

std::optional<Language> Language::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<Language>(rawValue);
}

std::string_view Language::rawValue() const { return kLanguages[value_].code; }

std::string_view Language::englishName() const { return kLanguages[value_].englishName; }

int Language::tokenId() const { return kLanguages[value_].tokenId; }

std::vector<int> Language::promptSequence() const {
  using namespace SpecialTokens;
  // The language token fills two adjacent slots. French, with id 69, gives 13764, 7, 4, 16, 69,
  // 69, 5, 9, 11, 13.
  const int language = tokenId();
  return {wordBoundary, startOfContext, startToken, emoUndefined, language,
          language,     pnc,            noitn,      notimestamp,  nodiarize};
}

}  // namespace sonarelle::CohereAsrConfig
