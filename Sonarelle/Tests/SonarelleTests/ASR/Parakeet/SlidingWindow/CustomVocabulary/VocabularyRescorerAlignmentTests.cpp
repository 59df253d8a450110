/*
 * Pins down how transcript words are mapped to half-open UTF-8 byte ranges and how such ranges cut
 * text back out. A word gets a range only where its place is certain; otherwise its entry is
 * empty, so the result keeps one entry per word. Both parts count bytes, not characters, which is
 * why some texts contain multi-byte letters and signs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"

namespace sonarelle {
namespace {

using R = VocabularyRescorer;
using IndexRange = R::IndexRange;
using Ranges = std::vector<std::optional<IndexRange>>;

// Surrounding punctuation stays outside a range. In the second case the opening quotation mark
// takes bytes 0 to 2, so "Quote" is [3, 8); the closing mark and a space follow, so "test" is [12,
// 16).
TEST(VocabularyRescorerAlignmentTests, AlignsWordsToTheBytesOfTheirCores) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
    Ranges ranges;
  };
  const std::optional<IndexRange> none;
  const std::vector<Case> cases = {
      {"Hello, world.", {"Hello,", "world."}, {IndexRange{0, 5}, IndexRange{7, 12}}},
      {"\u201cQuote\u201d test", {"\u201cQuote\u201d", "test"}, {IndexRange{3, 8}, IndexRange{12, 16}}},
      {"a a", {"a"}, {none}},                // letters remain after the only word
      {"go-go go", {"go", "go"}, {none, none}},
      {"a--", {"a", "-"}, {none, none}},     // two complete placements: ambiguous
      {"Hello world", {"hello", "world"}, {none, none}},
      {"wait ... go", {"wait", "...", "go"}, {IndexRange{0, 4}, none, IndexRange{9, 11}}},
      {"up 5% now!", {"up", "5%", "now!"}, {IndexRange{0, 2}, IndexRange{3, 5}, none}},
      {"costs 5\u20ac", {"costs", "5\u20ac"}, {IndexRange{0, 5}, IndexRange{6, 10}}},
      {"  (say) it ", {"(say)", "it"}, {none, IndexRange{8, 10}}},  // "(" is no safe boundary
      {"", {}, {}},
      {"a b", {"a", ""}, {none, none}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges(test.text, test.words), test.ranges);
  }
}

TEST(VocabularyRescorerAlignmentTests, CutsTextAtCharacterBoundariesOnly) {
  // The accented letter fills bytes 3 and 4, so an end at 4 would split it and gives nullopt, as
  // do negative, reversed and too large bounds. An empty range is valid and gives an empty string.
  const std::string text = "caf\u00e9 ok";  // "é" is two bytes
  EXPECT_EQ(R::substring(text, {0, 5}), "caf\u00e9");
  EXPECT_EQ(R::substring(text, {0, 4}), std::nullopt);
  EXPECT_EQ(R::substring(text, {0, 0}), "");
  EXPECT_EQ(R::substring(text, {6, 8}), "ok");
  EXPECT_EQ(R::substring(text, {6, 9}), std::nullopt);
  EXPECT_EQ(R::substring(text, {-1, 2}), std::nullopt);
  EXPECT_EQ(R::substring(text, {5, 2}), std::nullopt);
}

TEST(VocabularyRescorerAlignmentTests, LongRepetitiveTranscriptsAlignOnce) {
  std::string text;
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    const std::string word = i % 3 == 0 ? "the" : (i % 3 == 1 ? "cat," : "sat.");
    text += (i ? " " : "") + word;
    words.push_back(word);
  }
  const Ranges ranges = R::alignBaseWordsToUTF8Ranges(text, words);
  ASSERT_EQ(ranges.size(), 400u);
  EXPECT_EQ(ranges[0], (IndexRange{0, 3}));
  EXPECT_EQ(ranges[1], (IndexRange{4, 7}));
  // Word 398 is "sat." because 398 % 3 is 2. The text ends in "sat. the", eight bytes, so the word
  // without its period runs from size - 8 to size - 5.
  EXPECT_EQ(ranges[398], (IndexRange{static_cast<int>(text.size()) - 8, static_cast<int>(text.size()) - 5}));
  EXPECT_EQ(ranges[399], (IndexRange{static_cast<int>(text.size()) - 3, static_cast<int>(text.size())}));
}

}  // namespace
}  // namespace sonarelle
