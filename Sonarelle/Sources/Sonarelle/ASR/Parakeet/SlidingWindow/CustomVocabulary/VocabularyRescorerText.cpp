// The rescorer's text side: the normalisation and similarity every comparison uses, the
// searchable forms of the terms and the capitalisation of replacements.
#include <algorithm>
#include <map>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "Foundation/UnicodeText.h"
#include "Shared/StringUtils.h"

namespace sonarelle {

namespace {

namespace unicode = platform::UnicodeText;
using rescorer_detail::asciiLower;
using rescorer_detail::isPlainASCII;

// U+2581 is the mark SentencePiece vocabularies put on a piece that opens a word. It takes three
// bytes in UTF-8, so it is matched as a string and never as one char.
constexpr std::string_view kWordBoundary = "\u2581";

// Counts separators, so it holds only for normalised text, which has single spaces and none at the
// ends: "new york" gives 2. An empty string would give 1, which is why normalizedForms drops empty
// forms before asking.
int wordCount(const std::string& normalized) {
  return static_cast<int>(std::count(normalized.begin(), normalized.end(), ' ')) + 1;
}

// Whether one character (grapheme cluster) is upper-case or lower-case: a single scalar by its
// own property, a longer character by whether case mapping leaves it as it is.
bool isUppercaseCharacter(const std::string& character) {
  const std::u32string scalars = unicode::unicodeScalars(character);
  if (scalars.size() == 1) return unicode::isUppercase(scalars.front());
  // The second test keeps out characters without case: they stay the same under both mappings and
  // so count as neither upper-case nor lower-case.
  return unicode::uppercased(character) == character && unicode::lowercased(character) != character;
}

bool isLowercaseCharacter(const std::string& character) {
  const std::u32string scalars = unicode::unicodeScalars(character);
  if (scalars.size() == 1) return unicode::isLowercase(scalars.front());
  return unicode::lowercased(character) == character && unicode::uppercased(character) != character;
}

// The forms of `text` with `aliases`, as normalizedForms gives them.
std::vector<VocabularyRescorer::NormalizedForm> formsWithAliases(
    const CustomVocabularyTerm& term, const std::vector<std::string>& grouped) {
  // The term's own aliases may already be in the grouped list. Repeats do no harm, because
  // normalizedForms keeps only the first of equal forms.
  std::vector<std::string> aliases = grouped;
  if (term.aliases()) aliases.insert(aliases.end(), term.aliases()->begin(), term.aliases()->end());
  return VocabularyRescorer::normalizedForms(term.text(), aliases);
}

// One byte stands for one character here, so this is for text already known to be plain ASCII.
std::vector<char> asciiLowercased(std::string_view text) {
  std::vector<char> characters(text.begin(), text.end());
  for (char& c : characters) c = asciiLower(c);
  return characters;
}

bool isASCIIAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Accepts either marker, the U+2581 mark or a plain space. An empty piece opens no word.
bool isWordBoundary(std::string_view piece) {
  return piece.starts_with(kWordBoundary) || piece.starts_with(' ');
}

// Removes one marker at most, so a piece that starts with two spaces keeps the second.
std::string stripWordBoundaryPrefix(std::string_view piece) {
  if (piece.starts_with(kWordBoundary)) return std::string(piece.substr(kWordBoundary.size()));
  if (piece.starts_with(' ')) return std::string(piece.substr(1));
  return std::string(piece);
}

// Lower-cases, keeps letters, digits, apostrophes and hyphens, turns each run of whitespace into
// one space and drops the rest. A dropped character does not separate words: "Hello,  World!"
// gives "hello world", but "a.b" gives "ab". The ASCII branch and the general one must keep the
// same rules, since their results are compared with each other.
std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
  if (isPlainASCII(text)) {
    std::string output;
    output.reserve(text.size());
    // Starting as true swallows leading whitespace. Dropped characters leave the flag alone, so "a
    // , b" gets one space and not two.
    bool afterSeparator = true;
    for (const char c : text) {
      if (c == '\'' || c == '-' || isASCIIAlphanumeric(c)) {
        output.push_back(asciiLower(c));
        afterSeparator = false;
      } else if (c == ' ' || c == '\t' || c == '\n') {
        if (!afterSeparator) output.push_back(' ');
        afterSeparator = true;
      }
    }
    // Runs are already collapsed, so at most one space can be left at the end.
    if (!output.empty() && output.back() == ' ') output.pop_back();
    return output;
  }
  // Lower-casing comes before the split because it can change the number of scalars in a text.
  const std::u32string scalars = unicode::unicodeScalars(unicode::lowercased(text));
  std::u32string output;
  output.reserve(scalars.size());
  bool afterSeparator = true;
  for (const char32_t scalar : scalars) {
    if (scalar == U'\'' || scalar == U'-' ||
        unicode::contains(unicode::CharacterSet::alphanumerics, scalar)) {
      output.push_back(scalar);
      afterSeparator = false;
    } else if (scalar == U' ' || scalar == U'\t' || scalar == U'\n') {
      if (!afterSeparator) output.push_back(U' ');
      afterSeparator = true;
    }
  }
  return unicode::trimmingCharacters(unicode::fromUnicodeScalars(output),
                                     unicode::CharacterSet::whitespacesAndNewlines);
}

// One minus the edit distance over the longer length, ignoring case: "kitten" and "sitting" differ
// by 3 edits over 7 characters, giving about 0.57. Nothing is normalised here, so punctuation and
// spacing count as differences unless the caller removed them.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
  if (isPlainASCII(a) && isPlainASCII(b)) {
    const std::size_t longer = std::max(a.size(), b.size());
    // Two empty texts are equal; returning here also avoids dividing zero by zero.
    if (longer < 1) return 1.0f;
    const int distance = StringUtils::levenshteinDistance(asciiLowercased(a), asciiLowercased(b));
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
  }
  // Outside ASCII the lengths and edits are counted in the elements comparableCharacters returns,
  // not in bytes, so an accented letter does not weigh more for its longer encoding.
  const std::vector<std::string> left = StringUtils::comparableCharacters(unicode::lowercased(a));
  const std::vector<std::string> right = StringUtils::comparableCharacters(unicode::lowercased(b));
  const std::size_t longer = std::max(left.size(), right.size());
  if (longer < 1) return 1.0f;
  const int distance = StringUtils::levenshteinDistance(left, right);
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// The canonical term goes first and the aliases follow in their order, so on equal forms the
// earlier one wins. "Foo-Bar" with aliases "foo-bar" and "foo bar" gives "foo-bar" with one word
// and no alias, then "foo bar" with two words and its alias.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const std::string& canonicalTerm, const std::vector<std::string>& aliases) {
  std::vector<NormalizedForm> forms;
  const auto add = [&forms](const std::string& text, std::optional<std::string> alias) {
    std::string normalized = normalizeForSimilarity(text);
    if (normalized.empty()) return;
    const bool seen = std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) {
      return form.normalized == normalized;
    });
    if (seen) return;
    // Counted before the move below, which would leave nothing reliable to count.
    const int words = wordCount(normalized);
    forms.push_back({std::move(normalized), words, std::move(alias)});
  };
  add(canonicalTerm, std::nullopt);
  for (const std::string& alias : aliases) add(alias, alias);
  return forms;
}

VocabularyRescorer::NormalizedTermForms VocabularyRescorer::prepareNormalizedForms(
    const CustomVocabularyContext& vocabulary) {
  // Aliases are collected over the whole vocabulary before any form is built, because entries that
  // differ only in case share them and a later entry can add to an earlier one.
  std::map<std::string, std::vector<std::string>> grouped;
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    std::vector<std::string>& list = grouped[term.textLowercased()];
    if (term.aliases()) list.insert(list.end(), term.aliases()->begin(), term.aliases()->end());
  }
  NormalizedTermForms forms;
  for (const CustomVocabularyTerm& term : vocabulary.terms) {
    // A term without aliases and one with an empty list get the same key. buildNormalizedForms
    // must build its key the same way or its lookups would miss.
    TermFormKey key{term.text(), term.aliases().value_or(std::vector<std::string>{})};
    forms[std::move(key)] = formsWithAliases(term, grouped[term.textLowercased()]);
  }
  return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  const TermFormKey key{term.text(), term.aliases().value_or(std::vector<std::string>{})};
  if (const auto found = normalizedTermForms_.find(key); found != normalizedTermForms_.end()) {
    return found->second;
  }
  // A term that was not prepared gets its aliases gathered from the vocabulary by the same
  // grouping rule. formsWithAliases then adds the term's own, so a term outside the vocabulary
  // works too.
  std::vector<std::string> grouped;
  for (const CustomVocabularyTerm& other : vocabulary_.terms) {
    if (other.textLowercased() != term.textLowercased() || !other.aliases()) continue;
    grouped.insert(grouped.end(), other.aliases()->begin(), other.aliases()->end());
  }
  return formsWithAliases(term, grouped);
}

// Raises only the first character, and only when the original starts upper-case and the
// replacement lower-case: "berlin" in place of "Paris" or "PARIS" becomes "Berlin". Otherwise the
// replacement is returned as it is.
std::string VocabularyRescorer::preserveCapitalization(std::string_view original,
                                                       std::string_view replacement) const {
  if (original.empty() || replacement.empty()) return std::string(replacement);
  const std::vector<std::string> originalCharacters = unicode::characters(original);
  std::vector<std::string> replacementCharacters = unicode::characters(replacement);
  if (!isUppercaseCharacter(originalCharacters.front()) ||
      !isLowercaseCharacter(replacementCharacters.front())) {
    return std::string(replacement);
  }
  std::string result = unicode::uppercased(replacementCharacters.front());
  // The offset is the byte length of the first character before upper-casing, since the upper-case
  // form can have another length.
  result += replacement.substr(replacementCharacters.front().size());
  return result;
}

}  // namespace sonarelle
