/*
 * Checks three ways of finding what an earlier and a later token list have in common: a suffix
 * that is also a prefix, a bounded search for a shared run, and a longest common subsequence.
 * Tables of short strings, one letter per token, give the expected positions, and a last set of
 * checks uses tokens with frames and a tolerance. Each search takes the equality test as an
 * argument, so the same code serves both kinds of token.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"

namespace {

using sonarelle::SequenceMatch;
namespace SequenceMatcher = sonarelle::SequenceMatcher;

std::vector<char> tokens(const std::string& letters) { return {letters.begin(), letters.end()}; }

bool same(char a, char b) { return a == b; }

// Turns a result into text such as "(2, 0, 2)", or "none" when empty, so that a failed comparison
// prints readable values.
std::string describe(const std::optional<SequenceMatch>& match) {
  if (!match) return "none";
  std::string text = "(";
  text.append(std::to_string(match->leftStartIndex)).append(", ");
  text.append(std::to_string(match->rightStartIndex)).append(", ");
  return text.append(std::to_string(match->length)).append(")");
}

TEST(SequenceMatcherTests, SuffixPrefixMatchFindsTheLongestOverlapOfTwoOrMore) {
  struct Case {
    const char* previous;
    const char* current;
    int maxOverlap;
    std::optional<SequenceMatch> expected;
  };
  // A match starts at the earlier list's length minus its own, and at 0 in the later list: "abcd"
  // and "cde" share "cd", so 4 - 2 = 2 gives (2, 0, 2). A bound of 1 leaves no length to try, as
  // the shortest match is 2.
  const Case cases[] = {
      {"abcd", "cde", 12, SequenceMatch{2, 0, 2}},
      {"ab", "bx", 12, std::nullopt},               // one element is never an overlap
      {"abc", "abcd", 12, SequenceMatch{0, 0, 3}},  // the whole earlier list
      {"abab", "abab", 1, std::nullopt},
      {"abab", "ababx", 12, SequenceMatch{0, 0, 4}},   // longest first, not "ab"
      {"xyabcab", "abcq", 2, SequenceMatch{5, 0, 2}},  // the overlap is bounded
      {"xbc", "bc", 12, SequenceMatch{1, 0, 2}},       // bounded by the later list
      {"abc", "b", 12, std::nullopt},
      {"", "ab", 12, std::nullopt},
      {"abcd", "xy", 12, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.previous) + " | " + c.current);
    const auto match = SequenceMatcher::findSuffixPrefixMatch(tokens(c.previous), tokens(c.current),
                                                              c.maxOverlap, same);
    EXPECT_EQ(describe(match), describe(c.expected));
  }
}

TEST(SequenceMatcherTests, BoundedSubstringMatchPrefersLongRunsThenEarlyStarts) {
  struct Case {
    const char* previous;
    const char* current;
    int maxSearchLength;
    // Counts starting positions in the later list: 1 allows only start 0, and 4 is needed to reach
    // start 3.
    int boundarySearchFrames;
    std::optional<SequenceMatch> expected;
  };
  // The window is the tail of the earlier list: with a search length of 4, "abxxxxxx" is searched
  // only in its last four letters.
  const Case cases[] = {
      {"xaby", "qabr", 4, 20, SequenceMatch{1, 1, 2}},
      {"xaby", "qabr", 4, 1, std::nullopt},              // only later start 0 is tried
      {"abxab", "abz", 5, 20, SequenceMatch{0, 0, 2}},   // the earlier of two equal runs
      {"abcab", "zabc", 5, 20, SequenceMatch{0, 1, 3}},  // the longer run wins
      {"abxxxxxx", "ab", 4, 20, std::nullopt},           // "ab" lies outside the window
      {"qqab", "xxxab", 4, 3, std::nullopt},             // the later start 3 is not tried
      {"qqab", "xxxab", 4, 4, SequenceMatch{2, 3, 2}},
      {"a", "aa", 4, 20, std::nullopt},
      {"abab", "abab", 1, 20, std::nullopt},  // a search length below 2
      {"abab", "abab", 4, -1, std::nullopt},  // a negative boundary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.previous) + " | " + c.current + " W " +
                 std::to_string(c.maxSearchLength) + " B " +
                 std::to_string(c.boundarySearchFrames));
    const auto match = SequenceMatcher::findBoundedSubstringMatch(
        tokens(c.previous), tokens(c.current), c.maxSearchLength, c.boundarySearchFrames, same);
    EXPECT_EQ(describe(match), describe(c.expected));
  }
}

TEST(SequenceMatcherTests, LongestCommonSubsequenceWalksBackWithTheTieRule) {
  struct Case {
    const char* left;
    const char* right;
    std::vector<SequenceMatch> expected;
  };
  // Each match has length 1, and they are listed in ascending order though the walk runs from the
  // end. For "ab" and "ba", dropping either last letter leaves a common length of 1; the right
  // position steps back, so "b" is found at (1, 0) and not "a" at (0, 1).
  const Case cases[] = {
      {"abc", "ac", {{0, 0, 1}, {2, 1, 1}}},
      {"ab", "ba", {{1, 0, 1}}},  // a tie steps the right position back
      {"abcbdab", "bdcaba", {{3, 0, 1}, {4, 1, 1}, {5, 3, 1}, {6, 4, 1}}},
      {"aa", "a", {{1, 0, 1}}},  // the walk back takes the last matching pair
      {"abc", "xyz", {}},
      {"", "abc", {}},
      {"abc", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " | " + c.right);
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(tokens(c.left), tokens(c.right), same),
              c.expected);
  }
}

// Tokens as the transcriber's overlap removal compares them: same id, frames within a
// tolerance, and a negative frame standing for "no frame".
struct TimedToken {
  int id;
  int frame;
};

// The tolerance is inclusive: frames 100 and 125 match, 100 and 126 do not. The relation is not
// transitive: 100 matches 120 and 120 matches 140, but 100 does not match 140.
bool sameTimedToken(const TimedToken& a, const TimedToken& b) {
  if (a.id != b.id) return false;
  return a.frame < 0 || b.frame < 0 || std::abs(a.frame - b.frame) <= 25;
}

TEST(SequenceMatcherTests, TimedTokensMatchWithinTheFrameTolerance) {
  const std::vector<TimedToken> previous{{5, 100}, {6, 110}, {7, 120}};
  struct Case {
    const char* name;
    std::vector<TimedToken> current;
    std::optional<SequenceMatch> suffixPrefix;
    std::optional<SequenceMatch> bounded;
  };
  // The far case is 140 - 110 = 30 frames off, over the 25 allowed. In the last case token 9
  // stands at the front, so no prefix matches, while the bounded search still finds the run at
  // later start 1.
  const Case cases[] = {
      {"frames close",
       {{6, 112}, {7, 118}, {8, 130}},
       SequenceMatch{1, 0, 2},
       SequenceMatch{1, 0, 2}},
      {"frames too far apart", {{6, 140}, {7, 150}}, std::nullopt, std::nullopt},
      {"one side without frames",
       {{6, -1}, {7, -1}},
       SequenceMatch{1, 0, 2},
       SequenceMatch{1, 0, 2}},
      {"run after new tokens", {{9, 90}, {6, 111}, {7, 121}}, std::nullopt, SequenceMatch{1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        describe(SequenceMatcher::findSuffixPrefixMatch(previous, c.current, 12, sameTimedToken)),
        describe(c.suffixPrefix));
    EXPECT_EQ(describe(SequenceMatcher::findBoundedSubstringMatch(previous, c.current, 15, 20,
                                                                  sameTimedToken)),
              describe(c.bounded));
  }
  // Token 6 is 500 - 110 = 390 frames off and drops out; token 7 is 2 frames off and stays, at
  // left 2 and right 1.
  const std::vector<TimedToken> right{{6, 500}, {7, 122}};
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(previous, right, sameTimedToken),
            (std::vector<SequenceMatch>{{2, 1, 1}}));
}

}  // namespace
