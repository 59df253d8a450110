/*
 * Checks the edit distance for text and for sequences. Text is split into whole characters, with
 * canonically equal spellings treated as the same, so byte lengths play no part; sequences count
 * whole elements.
 */
#include "Shared/StringUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace sonarelle {
namespace {

TEST(StringUtilsTests, LevenshteinCountsCharactersNotBytes) {
  struct Case {
    const char* a;
    const char* b;
    int distance;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abcd", "", 4},
      {"flaw", "lawn", 2},
      {"kitten", "sitting", 3},
      {"same", "same", 0},
      {"e\u0301", "x", 1},            // a letter with a combining accent is one character
      {"caf\u00E9", "cafe\u0301", 0},  // precomposed and decomposed are equal
      {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7", 1},  // flags are one character each
      {"na\u00EFve", "naive", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Both orders are checked because the distance is symmetric, whichever argument is the shorter
    // or empty.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.a), std::string_view(c.b)), c.distance);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::string_view(c.b), std::string_view(c.a)), c.distance);
  }
}

TEST(StringUtilsTests, LevenshteinOverSequences) {
  // Whole words are the units: "cat" to "hat" is one substitution and "down" one insertion, hence
  // 2.
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<std::string>{"the", "cat", "sat"},
                                             std::vector<std::string>{"the", "hat", "sat", "down"}),
            2);
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{1, 2}), 2);
}

}  // namespace
}  // namespace sonarelle
