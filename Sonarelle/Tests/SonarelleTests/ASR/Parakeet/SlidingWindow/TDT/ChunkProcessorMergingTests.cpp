// Merging two windows' token lists, its vocabulary tables, and the seam-word collapse, over
// token lists built by hand on a small vocabulary.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "TdtSampleSources.h"

namespace sonarelle::testing {
namespace {

// The vocabulary of these tests: word starts, case variants (▁A twice), word continuations,
// punctuation, digits and a symbol.
enum Id : int {
  The = 0,   // "▁The"
  the = 1,   // "▁the"
  s = 2,     // "s"
  comma = 3,
  question = 4,
  bang = 5,
  apostrophe = 6,
  a = 7,     // "▁a"
  A = 8,     // "▁A"
  A2 = 9,    // "▁A" again
  one = 10,  // "1"
  two = 11,  // "2"
  euro = 12,
  space = 13,  // "▁"
  cat = 14,    // "▁cat"
  dog = 15,    // "▁dog"
  ing = 16,    // "ing"
  run = 17,    // "▁run"
  Cat = 18,    // "▁Cat"
  CAT = 19,    // "▁CAT"
  period = 20,
  colon = 21,
  first = 22,  // "▁1st"
  FIRST = 23,  // "▁1ST"
  Dog = 24,    // "▁Dog"
  spacedComma = 25,  // "▁,"
};

const std::unordered_map<int, std::string>& vocabulary() {
  static const std::unordered_map<int, std::string> pieces{
      {The, "\u2581The"}, {the, "\u2581the"}, {s, "s"},          {comma, ","},
      {question, "?"},    {bang, "!"},        {apostrophe, "'"}, {a, "\u2581a"},
      {A, "\u2581A"},     {A2, "\u2581A"},    {one, "1"},        {two, "2"},
      {euro, "\u20ac"},   {space, "\u2581"},  {cat, "\u2581cat"}, {dog, "\u2581dog"},
      {ing, "ing"},       {run, "\u2581run"}, {Cat, "\u2581Cat"}, {CAT, "\u2581CAT"},
      {period, "."},      {colon, ":"},       {first, "\u25811st"}, {FIRST, "\u25811ST"},
      {Dog, "\u2581Dog"}, {spacedComma, "\u2581,"}};
  return pieces;
}

// Tokens (id, frame) with a confidence and duration that tell the two sides apart.
TokenList leftTokens(const std::vector<std::pair<int, int>>& tokens) {
  TokenList list;
  for (const auto& [id, frame] : tokens) list.push_back({id, frame, 0.9f, 1});
  return list;
}
TokenList rightTokens(const std::vector<std::pair<int, int>>& tokens) {
  TokenList list;
  for (const auto& [id, frame] : tokens) list.push_back({id, frame, 0.5f, 2});
  return list;
}

std::vector<int> ids(const TokenList& tokens) {
  std::vector<int> values;
  for (const auto& token : tokens) values.push_back(token.token);
  return values;
}

class ChunkProcessorMergingTests : public ::testing::Test {
 protected:
  TokenList merge(const TokenList& left, const TokenList& right, bool withSafeIds = true,
                  bool withVariants = true,
                  std::optional<ChunkProcessor::SeamWindows> seam = std::nullopt) const {
    return processor.mergeChunks(left, right, withSafeIds ? safe : std::nullopt,
                                 withVariants ? variants : std::nullopt, seam);
  }

  const ChunkProcessor processor{arraySource({})};
  const std::optional<std::unordered_set<int>> safe =
      ChunkProcessor::spliceSafeTokenIds(vocabulary());
  const std::optional<std::unordered_map<int, int>> variants =
      ChunkProcessor::caseVariantCanonicalIds(vocabulary());
};

TEST_F(ChunkProcessorMergingTests, VocabularyTables) {
  ASSERT_TRUE(safe);
  EXPECT_EQ(*safe, (std::unordered_set<int>{The, the, comma, question, bang, apostrophe, a, A, A2,
                                            euro, space, cat, dog, run, Cat, CAT, period, colon,
                                            first, FIRST, Dog, spacedComma}));
  ASSERT_TRUE(variants);
  EXPECT_EQ(*variants, (std::unordered_map<int, int>{{The, the}, {the, the}, {a, a}, {A, a},
                                                     {A2, a}, {cat, cat}, {Cat, cat}, {CAT, cat},
                                                     {first, first}, {FIRST, first},
                                                     {dog, dog}, {Dog, dog}}));
  // Without a lower-case form the smallest id leads; of several lower-case ids, the smallest.
  EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{9, "\u2581A"}, {4, "\u2581A"}}),
            (std::unordered_map<int, int>{{4, 4}, {9, 4}}));
  EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{9, "x"}, {5, "X"}, {7, "x"}}),
            (std::unordered_map<int, int>{{5, 7}, {7, 7}, {9, 7}}));
  // Case follows Unicode, and pieces compare by canonical equivalence.
  EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{1, "\u00c9t\u00e9"}, {2, "e\u0301t\u00e9"}}),
            (std::unordered_map<int, int>{{1, 2}, {2, 2}}));

  EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({}), std::nullopt);
  EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{0, "s"}, {1, "ing"}, {2, ""}}),
            std::unordered_set<int>{});
  EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{0, " x"}, {1, "\u2014"}, {2, "a."}}),
            (std::unordered_set<int>{0, 1}));
  EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({}), std::nullopt);
  EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{0, "\u2581a"}, {1, "\u2581b"}}),
            std::nullopt);
}

TEST_F(ChunkProcessorMergingTests, EmptyAndSeparateLists) {
  const TokenList tokens = leftTokens({{cat, 10}, {s, 11}});
  EXPECT_EQ(merge({}, tokens), tokens);
  EXPECT_EQ(merge(tokens, {}), tokens);
  // The left list ends (frame 11 + 1) where the right one starts: no overlap.
  const TokenList right = rightTokens({{dog, 12}, {s, 13}});
  TokenList joined = tokens;
  joined.insert(joined.end(), right.begin(), right.end());
  EXPECT_EQ(merge(tokens, right), joined);
}

TEST_F(ChunkProcessorMergingTests, MidpointSplitWithoutAnAlignment) {
  // One right token in the overlap: split at (5.12 + 4.88) / 2 s, frame 62.5.
  const TokenList left = leftTokens({{cat, 0}, {s, 1}, {dog, 60}, {ing, 63}});
  const TokenList right = rightTokens({{ing, 61}, {a, 100}, {s, 101}});
  // The left list finishes its word; the right list resumes at its next word start.
  EXPECT_EQ(ids(merge(left, right)), (std::vector<int>{cat, s, dog, ing, a, s}));
  EXPECT_EQ(ids(merge(left, right, false)), (std::vector<int>{cat, s, dog, a, s}));
  // No word start left on the right: it resumes exactly at the midpoint.
  const TokenList inWord = rightTokens({{ing, 61}, {s, 100}, {ing, 101}});
  EXPECT_EQ(ids(merge(left, inWord)), (std::vector<int>{cat, s, dog, ing, s, ing}));
}

TEST_F(ChunkProcessorMergingTests, TokensAlignByIdCaseAndTime) {
  const auto spread = [](std::vector<int> pieces, int shift, bool right) {
    TokenList list;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      list.push_back({pieces[i], 100 + 10 * static_cast<int>(i) + shift, right ? 0.5f : 0.9f,
                      right ? 2 : 1});
    }
    return list;
  };
  struct Row {
    const char* name;
    TokenList left;
    TokenList right;
    bool withVariants;
    std::vector<int> expected;
  };
  const Row rows[] = {
      {"equal ids", spread({the, cat, s, run}, 0, false), spread({the, cat, s, run}, 0, true),
       true, {the, cat, s, run}},
      // 12 frames (0.96 s) apart the same ids align; 13 frames (1.04 s) apart nothing does,
      // and the lists meet at the midpoint of their overlap.
      {"12 frames apart", spread({the, cat, s, run}, 0, false),
       spread({the, cat, s, run}, 12, true), true, {the, cat, s, run}},
      {"13 frames apart", spread({the, cat, s, run}, 0, false),
       spread({the, cat, s, run}, 13, true), true, {the, cat, s, cat, s, run}},
      // Case variants align through the map only; the merged token keeps the left id.
      {"case variants with the map", spread({the, cat}, 0, false), spread({The, Cat, dog}, 0, true),
       true, {the, cat, dog}},
      {"case variants without it", spread({the, cat}, 0, false), spread({The, Cat, dog}, 0, true),
       false, {the, Cat, dog}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TokenList merged = merge(row.left, row.right, true, row.withVariants);
    EXPECT_EQ(ids(merged), row.expected);
    EXPECT_EQ(merged.front().confidence, 0.9f);
  }
}

TEST_F(ChunkProcessorMergingTests, ContiguousRunOrLongestCommonSubsequence) {
  // Six left overlap tokens: a run of three (half of them) is taken as it is, and the right
  // list goes on after it; a run of two falls back to the common subsequence, whose gaps
  // come from the left list on equal length.
  struct Row {
    const char* name;
    std::vector<int> leftIds;
    std::vector<int> rightIds;
    std::vector<int> expected;
  };
  const Row rows[] = {
      {"run of three", {the, cat, s, dog, a, run}, {the, cat, s, Dog, a, run},
       {the, cat, s, Dog, a, run}},
      {"run of two", {the, cat, dog, s, ing, run}, {the, cat, euro, s, one, run},
       {the, cat, dog, s, ing, run}},
      // Of two runs of two the one starting earlier on the left wins; the left list's tokens
      // after it give way to the right list's.
      {"earliest of equal runs", {cat, s, dog, cat, s}, {cat, s}, {cat, s}},
      // No run of two: the common subsequence, whose longer right gap is taken.
      {"longer right gap", {the, dog, run, a}, {the, one, two, run, cat},
       {the, one, two, run, cat}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TokenList left;
    TokenList right;
    for (std::size_t i = 0; i < row.leftIds.size(); ++i) {
      left.push_back({row.leftIds[i], 100 + static_cast<int>(i), 0.9f, 1});
    }
    for (std::size_t i = 0; i < row.rightIds.size(); ++i) {
      right.push_back({row.rightIds[i], 100 + static_cast<int>(i), 0.5f, 2});
    }
    EXPECT_EQ(ids(merge(left, right, false, false)), row.expected);
  }
}

TEST_F(ChunkProcessorMergingTests, SeamTimingOfAlignedAndGapTokens) {
  // ▁the and ▁cat align (a run of two); the rest comes from the right list.
  const TokenList left = {{the, 100, 0.9f, 1}, {cat, 104, 0.9f, 2}, {dog, 106, 0.9f, 1},
                          {run, 108, 0.9f, 1}};
  const TokenList right = {{the, 101, 0.5f, 3}, {cat, 105, 0.5f, 3}, {s, 106, 0.5f, 3},
                           {ing, 107, 0.5f, 3}, {run, 109, 0.5f, 3}};
  const auto seam = [](int leftEnd, int rightDecodeStart) {
    return ChunkProcessor::SeamWindows{{0, leftEnd}, {rightDecodeStart, 200}};
  };
  struct Row {
    const char* name;
    std::optional<ChunkProcessor::SeamWindows> seam;
    std::vector<std::pair<int, int>> expected;  // (timestamp, duration)
  };
  const Row rows[] = {
      // ▁cat lies 5 frames after the right window's decodeStart and 6 before the left end.
      {"near the right start", seam(110, 100),
       {{100, 1}, {104, 2}, {106, 3}, {107, 3}, {109, 3}}},
      {"six frames in", seam(110, 99), {{100, 1}, {105, 3}, {106, 3}, {107, 3}, {109, 3}}},
      {"closer to the left end", seam(107, 100),
       {{100, 1}, {105, 3}, {106, 3}, {107, 3}, {109, 3}}},
      {"without a seam", std::nullopt, {{100, 1}, {104, 2}, {106, 3}, {107, 3}, {109, 3}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TokenList merged = merge(left, right, false, false, row.seam);
    ASSERT_EQ(ids(merged), (std::vector<int>{the, cat, s, ing, run}));
    std::vector<std::pair<int, int>> timing;
    for (const auto& token : merged) timing.emplace_back(token.timestamp, token.duration);
    EXPECT_EQ(timing, row.expected);
    EXPECT_EQ(merged[1].confidence, 0.9f);  // the left token keeps its confidence
  }

  // ▁the and ▁run align through the common subsequence; the longer left gap moves with the
  // timing ▁the received (+6) and stays between the two matches.
  const TokenList leftGap = {{the, 100, 0.9f, 1}, {dog, 101, 0.9f, 1}, {s, 108, 0.9f, 1},
                             {run, 110, 0.9f, 1}};
  const TokenList rightGap = {{the, 106, 0.5f, 2}, {one, 107, 0.5f, 2}, {run, 111, 0.5f, 2}};
  const TokenList retimed = merge(leftGap, rightGap, false, false, seam(120, 98));
  EXPECT_EQ(retimed, (TokenList{{the, 106, 0.9f, 2}, {dog, 107, 0.9f, 1}, {s, 111, 0.9f, 1},
                                {run, 111, 0.9f, 2}}));
  EXPECT_EQ(merge(leftGap, rightGap, false, false), leftGap);
}

TEST_F(ChunkProcessorMergingTests, SeamWordsAreNeverAssembledFromBothWindows) {
  struct Row {
    const char* name;
    TokenList left;
    TokenList right;
    bool withSafeIds;
    std::vector<int> expected;
  };
  const Row rows[] = {
      // After the match ▁cat the right list goes on inside its word: the output's last word
      // gives way to the right list's whole word.
      {"word taken from the right",
       leftTokens({{the, 100}, {cat, 101}, {s, 102}}),
       rightTokens({{cat, 101}, {ing, 103}, {a, 104}}), true, {the, cat, ing, a}},
      // No word start on the right up to the match: the left list completes the word and the
      // right list resumes at its next word start.
      {"completed from the left",
       leftTokens({{the, 100}, {cat, 101}, {s, 102}, {ing, 103}, {dog, 104}}),
       rightTokens({{s, 102}, {one, 103}, {a, 106}}), true, {the, cat, s, ing, a}},
      {"without safe ids the tail follows at once",
       leftTokens({{the, 100}, {cat, 101}, {s, 102}, {ing, 103}, {dog, 104}}),
       rightTokens({{s, 102}, {one, 103}, {a, 106}}), false, {the, cat, s, one, a}},
      // The output has no word start to give up.
      {"no word start in the output", leftTokens({{s, 100}, {ing, 102}}),
       rightTokens({{run, 99}, {s, 100}, {ing, 101}, {s, 103}}), true, {s, ing, s}},
      // A tail starting with a splice-safe token follows at once.
      {"tail at a word start", leftTokens({{the, 100}, {cat, 101}, {s, 102}}),
       rightTokens({{cat, 101}, {comma, 102}, {a, 103}}), true, {the, cat, comma, a}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ids(merge(row.left, row.right, row.withSafeIds)), row.expected);
  }
}

TEST_F(ChunkProcessorMergingTests, MonotonicTimestamps) {
  const TokenList raised = ChunkProcessor::enforceMonotonicTimestamps(
      {{1, 5, 0.1f, 1}, {2, 3, 0.2f, 2}, {3, 4, 0.3f, 3}, {4, 7, 0.4f, 4}});
  EXPECT_EQ(raised, (TokenList{{1, 5, 0.1f, 1}, {2, 5, 0.2f, 2}, {3, 5, 0.3f, 3}, {4, 7, 0.4f, 4}}));
  EXPECT_EQ(ChunkProcessor::enforceMonotonicTimestamps({{1, 9, 0.5f, 1}}),
            (TokenList{{1, 9, 0.5f, 1}}));
}

TEST_F(ChunkProcessorMergingTests, SeamWordDuplicates) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> tokens;  // (id, frame)
    std::vector<int> expected;
  };
  const Row rows[] = {
      {"lower, then capitalised", {{the, 0}, {The, 10}}, {the}},
      {"capitalised, then lower", {{The, 0}, {the, 10}}, {the}},
      {"identical case", {{the, 0}, {the, 10}}, {the, the}},
      {"after a period", {{cat, 0}, {period, 1}, {Cat, 10}}, {cat, period, Cat}},
      {"after a question mark", {{cat, 0}, {question, 1}, {Cat, 10}}, {cat, question, Cat}},
      {"after an exclamation mark", {{cat, 0}, {bang, 1}, {Cat, 10}}, {cat, bang, Cat}},
      {"after a colon", {{cat, 0}, {colon, 1}, {Cat, 10}}, {cat, colon, Cat}},
      {"after a comma", {{cat, 0}, {comma, 1}, {Cat, 10}}, {cat, comma}},
      {"25 frames apart", {{the, 0}, {The, 25}}, {the}},
      {"26 frames apart", {{the, 0}, {The, 26}}, {the, The}},
      {"leading digit", {{first, 0}, {FIRST, 5}}, {first, FIRST}},
      {"three variants", {{cat, 0}, {Cat, 5}, {CAT, 10}}, {cat}},
      {"upper, capitalised, lower", {{CAT, 0}, {Cat, 5}, {cat, 10}}, {cat}},
      {"punctuation-only word", {{the, 0}, {spacedComma, 5}, {The, 10}}, {the, spacedComma, The}},
      {"unknown ids join the word", {{Dog, 0}, {99, 1}, {dog, 5}, {99, 6}}, {dog, 99}},
      {"several pieces", {{Dog, 0}, {s, 1}, {dog, 5}, {s, 6}, {a, 7}}, {dog, s, a}},
      {"words that differ", {{cat, 0}, {dog, 5}, {Cat, 10}}, {cat, dog, Cat}},
  };
  const ChunkProcessor processor(arraySource({}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TokenList tokens = leftTokens(row.tokens);
    EXPECT_EQ(ids(processor.collapseSeamWordDuplicates(tokens, vocabulary())), row.expected);
  }
  const TokenList pair = leftTokens({{the, 0}, {The, 10}});
  EXPECT_EQ(processor.collapseSeamWordDuplicates(pair, {}), pair);
  EXPECT_EQ(processor.collapseSeamWordDuplicates(leftTokens({{The, 0}}), vocabulary()),
            leftTokens({{The, 0}}));
  // Kept tokens are unchanged; the overlap follows overlapSeconds (1.2 s: 15 frames).
  const ChunkProcessor shorter(arraySource({}), 1.2);
  EXPECT_EQ(shorter.collapseSeamWordDuplicates(leftTokens({{The, 0}, {the, 15}}), vocabulary()),
            leftTokens({{the, 15}}));
  EXPECT_EQ(ids(shorter.collapseSeamWordDuplicates(leftTokens({{The, 0}, {the, 16}}), vocabulary())),
            (std::vector<int>{The, the}));
}

}  // namespace
}  // namespace sonarelle::testing
