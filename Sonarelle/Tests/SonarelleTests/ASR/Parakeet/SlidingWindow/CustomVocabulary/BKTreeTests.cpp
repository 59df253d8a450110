/*
 * Checks that a BK-tree search returns exactly the terms a full scan would, with the right edit
 * distances. Small hand-made vocabularies cover the edge cases: an empty tree, repeated texts,
 * letter case, extreme radii and accented characters. A seeded random test then compares searches
 * with distances computed directly by `StringUtils`. Results go through `found` before they are
 * compared as sets, so apart from the check that the root comes first, the tests do not depend on
 * visiting order.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "Foundation/UnicodeText.h"
#include "Shared/StringUtils.h"

namespace sonarelle {
namespace {

CustomVocabularyTerm term(std::string text, float weight = 1) {
  return CustomVocabularyTerm(std::move(text), weight, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
}

std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
  std::vector<CustomVocabularyTerm> made;
  for (const std::string& text : texts) made.push_back(term(text));
  return made;
}

// (text, distance) of each result, sorted, so result sets compare whatever the visiting order.
std::vector<std::pair<std::string, int>> found(const std::vector<BKTree::SearchResult>& results) {
  std::vector<std::pair<std::string, int>> pairs;
  for (const auto& result : results) pairs.emplace_back(result.term.text(), result.distance);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST(BKTreeTests, AnEmptyTreeFindsNothing) {
  const BKTree tree({});
  EXPECT_TRUE(tree.isEmpty());
  EXPECT_EQ(tree.count(), 0u);
  EXPECT_TRUE(tree.search("anything", 5).empty());
  EXPECT_TRUE(tree.search("", 0).empty());
}

TEST(BKTreeTests, SearchesLowerCasedTextsWithinTheRadius) {
  const BKTree tree(terms({"Kubernetes", "kubernetes", "Kafka", "Kotlin", "Kubectl", "Kotlin"}));
  EXPECT_FALSE(tree.isEmpty());
  EXPECT_EQ(tree.count(), 6u);  // repeated texts count

  const auto exact = tree.search("KUBERNETES", 0);
  EXPECT_EQ(found(exact),
            (std::vector<std::pair<std::string, int>>{{"Kubernetes", 0}, {"kubernetes", 0}}));
  ASSERT_FALSE(exact.empty());
  EXPECT_EQ(exact.front().term.text(), "Kubernetes");  // the root comes first
  EXPECT_EQ(exact.front().normalizedText, "kubernetes");

  // One substitution turns "kotlen" into "kotlin". The term was added twice, so it must be
  // reported twice.
  EXPECT_EQ(found(tree.search("kotlen", 1)),
            (std::vector<std::pair<std::string, int>>{{"Kotlin", 1}, {"Kotlin", 1}}));
  EXPECT_EQ(found(tree.search("kafkaa", 2)),
            (std::vector<std::pair<std::string, int>>{{"Kafka", 1}}));
  // A negative radius rules out even the exact match at distance 0.
  EXPECT_TRUE(tree.search("kubernetes", -1).empty());
  EXPECT_EQ(tree.search("x", 1'000'000'000).size(), 6u);
  // Adding a positive distance to this radius would overflow an int, yet the search must still
  // return every term.
  EXPECT_EQ(tree.search("x", std::numeric_limits<int>::max()).size(), 6u);
}

TEST(BKTreeTests, CharactersAreComparedByCanonicalEquivalence) {
  // The first term holds é as one scalar, while the queries spell it as e plus a combining accent.
  // Both count as the same single character, so the distance is 0, and plain "cafe" is one
  // substitution away.
  const BKTree tree(terms({"Caf\u00E9", "cafe", "Zo\u00EB"}));
  EXPECT_EQ(found(tree.search("CAFE\u0301", 0)),
            (std::vector<std::pair<std::string, int>>{{"Caf\u00E9", 0}}));
  EXPECT_EQ(found(tree.search("cafe\u0301", 1)),
            (std::vector<std::pair<std::string, int>>{{"Caf\u00E9", 0}, {"cafe", 1}}));
  // A character no term holds is one edit, however many scalars it has.
  EXPECT_EQ(found(tree.search("zo\U0001F469\u200D\U0001F467", 1)),
            (std::vector<std::pair<std::string, int>>{{"Zo\u00EB", 1}}));
}

TEST(BKTreeTests, FindsWhatALinearScanFinds) {
  std::mt19937 generator(99);
  // The accented letter appears in both spellings, and "A" differs from "a" only in case, so
  // different texts can lie at distance 0.
  const std::vector<std::string> alphabet = {"a", "b", "c", "A", "\u00E9", "e\u0301", "d"};
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 6);
  std::uniform_int_distribution<int> edits(0, 3);
  std::vector<std::string> base;  // the characters of the long texts' common ancestor
  // Short random texts; in the last rounds texts of about 64 characters, few edits apart.
  bool longTexts = false;
  const auto randomText = [&] {
    std::vector<std::string> characters;
    if (!longTexts) {
      for (int i = length(generator); i > 0; --i) characters.push_back(alphabet[letter(generator)]);
    } else {
      characters = base;
      for (int i = edits(generator); i > 0; --i) {
        // The position is one of 0, 9, up to 54, which lies inside even the shortest base of 61
        // characters. An even `i` replaces a character and an odd one inserts, so three edits give
        // two insertions and one replacement.
        const std::size_t at = letter(generator) * 9 % characters.size();
        if (i % 2 == 0) characters.erase(characters.begin() + static_cast<std::ptrdiff_t>(at));
        characters.insert(characters.begin() + static_cast<std::ptrdiff_t>(at),
                          alphabet[letter(generator)]);
      }
    }
    std::string text;
    for (const std::string& character : characters) text += character;
    return text;
  };
  for (int round = 0; round < 8; ++round) {
    longTexts = round >= 6;
    // The edits add at most two characters, so round 6 has texts of 61 to 63 characters and round
    // 7 of 66 to 68, on either side of 64. The "b" is only a filler that the next loop overwrites.
    base.assign(static_cast<std::size_t>(round == 6 ? 61 : 66), "b");
    for (std::string& character : base) character = alphabet[letter(generator)];
    std::vector<std::string> texts;
    for (int i = longTexts ? 60 : 150; i > 0; --i) texts.push_back(randomText());
    const BKTree tree(terms(texts));
    for (int query = 0; query < 25; ++query) {
      const std::string text = randomText();
      // The tree compares lower-cased texts, so the scan must lower both sides too. The pair keeps
      // the candidate's own spelling, as `found` does.
      const std::string lowered = platform::UnicodeText::lowercased(text);
      std::vector<std::pair<std::string, int>> scanned;
      for (const std::string& candidate : texts) {
        scanned.emplace_back(candidate, StringUtils::levenshteinDistance(
                                            lowered, platform::UnicodeText::lowercased(candidate)));
      }
      // Filtering by radius below keeps this order, so `expected` is already sorted the way
      // `found` sorts.
      std::sort(scanned.begin(), scanned.end());
      for (int radius = 0; radius <= 3; ++radius) {
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << " query " << text << " radius " << radius);
        std::vector<std::pair<std::string, int>> expected;
        for (const auto& entry : scanned) {
          if (entry.second <= radius) expected.push_back(entry);
        }
        EXPECT_EQ(found(tree.search(text, radius)), expected);
      }
    }
  }
}

}  // namespace
}  // namespace sonarelle
