// StringUtils measures how far apart two texts or two sequences are, for the vocabulary
// rescoring's comparison of words with vocabulary terms, and renders sub-word pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonarelle::StringUtils {

// The edit distance between two sequences: insertions, deletions and substitutions each cost 1.
template <class Element>
int levenshteinDistance(const std::vector<Element>& a, const std::vector<Element>& b) {
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  // Two rows of the table suffice: each row only reads the one above it.
  std::vector<int> previous(b.size() + 1);
  std::vector<int> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, substitution});
    }
    std::swap(previous, row);
  }
  return previous[b.size()];
}

// The characters of `text` (extended grapheme clusters), each in its composed form, so two of
// them are equal strings exactly when they are canonically equivalent: the units that
// levenshteinDistance compares texts by.
std::vector<std::string> comparableCharacters(std::string_view text);

// The edit distance between two texts taken as characters (extended grapheme clusters), two
// characters being equal when they are canonically equivalent: "é" precomposed equals "e" with
// a combining acute accent, and either is one character.
int levenshteinDistance(std::string_view a, std::string_view b);

// `text` with every word marker "▁" (U+2581) of sub-word pieces replaced by one space.
std::string wordMarkersAsSpaces(std::string_view text);

}  // namespace sonarelle::StringUtils
