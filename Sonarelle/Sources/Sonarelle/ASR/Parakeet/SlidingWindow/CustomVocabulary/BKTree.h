// BKTree indexes the lower-cased texts of vocabulary terms by edit distance, so the terms within a
// few edits of a word are found without comparing the word with every term. Distance is the
// Levenshtein distance over characters (extended grapheme clusters, canonically equivalent ones
// being equal), as StringUtils::levenshteinDistance measures it.
//
// The tree is built once from a term list and never changed; the first term is the root and the
// rest follow in list order, so the same list always gives the same tree. Searches only read it
// and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace sonarelle {

class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;  // the term's textLowercased()
    int distance = 0;

    friend bool operator==(const SearchResult&, const SearchResult&) = default;
  };

  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // search returns every term whose lower-cased text lies within `maxDistance` edits of
  // `query` lower-cased: the root first (when it matches), the others in no particular order.
  // A negative distance finds nothing.
  std::vector<SearchResult> search(std::string_view query, int maxDistance) const;

  bool isEmpty() const { return terms_.empty(); }
  // The number of terms the tree was built from, repeated texts included.
  std::size_t count() const { return terms_.size(); }

 private:
  // A text as the ids of its characters; two characters share an id when canonically equivalent.
  using Characters = std::vector<std::int32_t>;

  // The ids of `text`'s characters, giving characters met for the first time new ids.
  Characters learnCharacters(std::string_view text);
  // The ids of `text`'s characters; characters no term holds get ids no stored character has.
  Characters charactersOf(std::string_view text) const;
  std::span<const std::int32_t> charactersOfNode(std::size_t node) const;

  // Node i holds terms_[i]; its characters and its children (distance key, node) lie in flat
  // arrays, from characterStart_[i] and childStart_[i] to the next node's start.
  std::vector<CustomVocabularyTerm> terms_;  // terms_[0] is the root
  std::vector<std::string> normalizedTexts_;
  std::vector<std::int32_t> characters_;
  std::vector<std::size_t> characterStart_;
  std::vector<std::size_t> childStart_;
  std::vector<std::int32_t> childKeys_;
  std::vector<std::uint32_t> childNodes_;
  std::unordered_map<std::string, std::int32_t> characterIds_;
};

}  // namespace sonarelle
