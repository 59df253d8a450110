// TokenLanguageFilter restricts a decoder's top-k token candidates to one writing system and
// returns the best remaining candidate with its share of the softmax over all k candidates. The
// TDT decoder applies a language hint with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonarelle {

enum class Script { latin, cyrillic, greek };

// The 28 languages a hint can name, in this order, with two-letter codes as raw values.
enum class Language {
  english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
  finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
  croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

namespace LanguageInfo {
const std::vector<Language>& allCases();
// "en", "es", … "el".
std::string_view rawValue(Language language);
// Exactly one of the 28 codes, case-sensitively; nothing otherwise.
std::optional<Language> fromRawValue(std::string_view rawValue);
Script script(Language language);
}  // namespace LanguageInfo

struct TokenLanguageFilter {
  struct Candidate {
    int tokenId;
    float probability;
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };

  // Whether every Unicode scalar of `text` lies in the script's ranges: Latin letters with their
  // marks and all of ASCII from the space on for latin; only space, digits and ASCII punctuation
  // besides the Cyrillic or Greek block for the others. The empty text matches every script.
  static bool matches(std::string_view text, Script script);

  // Among the first min(ids, logits) candidates, the one with the greatest logit (the earlier on
  // a tie) whose text, without its "▁" markers, is empty or matches `preferredScript`; nothing
  // when none is accepted or has a text in `vocabulary`. Its probability is exp(logit − max) over
  // the sum of exp(logit − max) of every candidate, accepted or not: 0 when the maximum is not
  // finite or the sum is not positive, never above 1.
  static std::optional<Candidate> filterTopK(const std::vector<int>& topKIds,
                                             const std::vector<float>& topKLogits,
                                             const std::unordered_map<int, std::string>& vocabulary,
                                             Script preferredScript);
};

}  // namespace sonarelle
