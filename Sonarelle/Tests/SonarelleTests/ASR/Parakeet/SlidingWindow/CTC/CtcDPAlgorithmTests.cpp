/*
 * Checks the search for a token sequence in per-frame log-probabilities. Small hand-made
 * recordings fix the rules for blanks, wildcards (-1), ties and score floors. The terminal scores,
 * one for each possible end, are then compared with an enumeration of alignments, and the hits of
 * several keywords searched together with hits derived from those terminal scores. Frame ranges
 * are half-open: a hit at 12 to 13 covers frame 12 alone.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace sonarelle {
namespace {

using CtcDPAlgorithm::Hit;
using CtcDPAlgorithm::kMinusInfinity;
using Rows = std::vector<std::vector<float>>;

const float kLn09 = std::log(0.9f);

// Frames over the classes 0 … classes − 1: the class `spoken[t]` at 0.9, every other at 0.05.
Rows frames(const std::vector<int>& spoken, int classes) {
  // The rows need not sum to 1: with 4 classes they add up to 1.05. The search takes the scores as
  // given.
  Rows rows;
  for (const int k : spoken) {
    std::vector<float> row(static_cast<std::size_t>(classes), std::log(0.05f));
    row[static_cast<std::size_t>(k)] = kLn09;
    rows.push_back(row);
  }
  return rows;
}

TEST(CtcDPAlgorithmTests, SpotsTheCasesOfTheSearch) {
  const int a = 0, b = 1, c = 2, blank = 3;
  const std::vector<int> plateau = [&] {
    std::vector<int> spoken(20, blank);
    // The token is heard in frames 10, 11 and 12; the other 17 frames are blank.
    for (int t = 10; t <= 12; ++t) spoken[static_cast<std::size_t>(t)] = a;
    return spoken;
  }();
  struct Case {
    std::string name;
    Rows logProbs;
    std::vector<int> keyword;
    float minScore;
    int blankId;
    std::vector<Hit> expected;
  };
  // Scores are divided by the number of tokens that are not wildcards. For a and b across a blank,
  // the best path takes frames 6, 7 and 8: three times ln 0.9, the blank included, divided by 2.
  // Starting at frame 5 would add a fourth ln 0.9. A keyword of wildcards alone divides by 1 and
  // scores 0, so a floor of 0 lets it through and 0.5 does not.
  const std::vector<Case> cases = {
      // A fresh start beats staying in the token, so ends 11, 12 and 13 tie; the last one wins.
      {"plateau of one token", frames(plateau, 4), {a}, -15.0f, blank, {{kLn09, 12, 13}}},
      {"two tokens across a blank",
       frames({blank, blank, blank, blank, blank, a, a, blank, b, b, blank, blank}, 4), {a, b},
       -15.0f, blank, {{(kLn09 + kLn09 + kLn09) / 2.0f, 6, 9}}},
      {"a wildcard spans any frames at no cost", frames({a, c, c, b, blank}, 4), {a, -1, b},
       -15.0f, blank, {{(kLn09 + kLn09) / 2.0f, 0, 4}}},
      {"wildcards only: the last end", frames({a, b, c}, 4), {-1}, 0.0f, blank, {{0.0f, 0, 3}}},
      {"wildcards only below the floor", frames({a, b, c}, 4), {-1}, 0.5f, blank, {}},
      {"fewer frames than tokens", frames({a}, 4), {a, b}, -100.0f, blank, {}},
      {"empty keyword", frames({a}, 4), {}, -100.0f, blank, {}},
      {"no frames", {}, {a}, -100.0f, blank, {}},
      {"a token outside the row is never found", frames({a, a}, 4), {7}, -1e30f, blank, {}},
      // A blank outside the row costs nothing, so the trailing blank ties with the token.
      {"a blank outside the row is free", frames({blank, a, blank}, 4), {a}, -15.0f, 9,
       {{kLn09, 1, 2}}},
      {"equal best scores at the end", frames({blank, blank, blank, blank, a, a}, 4), {a},
       -15.0f, blank, {{kLn09, 5, 6}}},
      {"the best end below the floor", frames({blank, blank}, 4), {a}, -1.0f, blank, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<Hit> hits = CtcDPAlgorithm::ctcWordSpotMultiple(
        test.logProbs, test.keyword, test.minScore, true, test.blankId);
    // The sizes must agree before the loop indexes both lists; ASSERT_EQ leaves the test
    // otherwise.
    ASSERT_EQ(hits.size(), test.expected.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_FLOAT_EQ(hits[i].score, test.expected[i].score);
      EXPECT_EQ(hits[i].startFrame, test.expected[i].startFrame);
      EXPECT_EQ(hits[i].endFrame, test.expected[i].endFrame);
    }
  }
}

TEST(CtcDPAlgorithmTests, RepeatedTokensNeedABlankBetweenThem) {
  constexpr int a = 0, b = 1, blank = 2;
  const Rows run = frames({a, a}, 3);
  // The index is the number of frames consumed. Two equal tokens with a blank between them need
  // three frames, so two frames leave the sentinel value itself.
  EXPECT_EQ(CtcDPAlgorithm::terminalStates(run, {a, a}, blank).scores[2], kMinusInfinity);
  // Different tokens may follow each other directly, so two frames are enough here.
  EXPECT_FLOAT_EQ(CtcDPAlgorithm::terminalStates(frames({a, b}, 3), {a, b}, blank).scores[2],
                  2 * kLn09);
  // With a blank frame between them the repeat is found, paying for that frame.
  const float withBlank = CtcDPAlgorithm::terminalStates(frames({a, blank, a}, 3), {a, a}, blank).scores[3];
  EXPECT_FLOAT_EQ(withBlank, kLn09 + kLn09 + kLn09);
  // A wildcard after a token needs no blank.
  EXPECT_FLOAT_EQ(CtcDPAlgorithm::terminalStates(run, {a, -1}, blank).scores[2], kLn09);
}

TEST(CtcDPAlgorithmTests, EmptyKeywordScoresZeroEverywhere) {
  const CtcDPAlgorithm::TerminalStates states =
      CtcDPAlgorithm::terminalStates(frames({0, 1, 0}, 3), {}, 2);
  // Three frames give four entries, since the end before the first frame has one too.
  EXPECT_EQ(states.scores, std::vector<float>(4, 0.0f));
  EXPECT_EQ(states.starts, std::vector<int>(4, 0));
  EXPECT_EQ(states.ends, std::vector<int>(4, 0));
  // Id 0 is an ordinary token; -1 alone is left out of the count.
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({-1, 3, -1, 0}), 2);
}

TEST(CtcDPAlgorithmTests, MergesOverlappingAndTouchingHits) {
  struct Case {
    std::vector<Hit> hits;
    std::vector<Hit> expected;
  };
  // Hits join when the next starts no later than the current one ends: 2-6 and 6-9 touch and
  // become 2-9, while 2-6 and 7-9 stay apart. In the first two cases the end is 14 whichever hit
  // scores better. On equal scores the earlier start is kept.
  const std::vector<Case> cases = {
      // The start follows the better score, not the earlier one.
      {{{-3, 5, 10}, {-2, 8, 14}}, {{-2, 8, 14}}},
      {{{-2, 5, 10}, {-3, 8, 14}}, {{-2, 5, 14}}},
      {{{-2, 2, 6}, {-2, 6, 9}}, {{-2, 2, 9}}},
      {{{-2, 2, 6}, {-1, 7, 9}}, {{-2, 2, 6}, {-1, 7, 9}}},
      // Sorted by start first; equal starts keep their order.
      {{{-1, 7, 9}, {-4, 2, 6}}, {{-4, 2, 6}, {-1, 7, 9}}},
      {{{-1, 3, 4}, {-1, 3, 8}}, {{-1, 3, 8}}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(CtcDPAlgorithm::mergeOverlappingHits(test.hits), test.expected);
  }
}

// ---- Against every alignment ----------------------------------------------------------------

// The best score of any alignment of `keyword` ending after frame e − 1, by enumerating every
// start frame and every path through the states frame by frame; −∞ (the float) when none.
float bestAlignment(const Rows& rows, const std::vector<int>& keyword, int blankId, int e) {
  // States: 0 blank, 2k − 1 the k-th symbol, 2k blank.
  const int count = 2 * static_cast<int>(keyword.size()) + 1;
  // The keyword must not be empty, because state 1 is read as its first symbol. Two tokens make
  // states 0 to 4: state 1 is keyword[0], state 3 is keyword[1], and the even states are blanks.
  const auto symbol = [&](int s) { return s % 2 == 1 ? keyword[static_cast<std::size_t>(s / 2)] : blankId; };
  const auto isBlank = [](int s) { return s % 2 == 0; };
  // An id outside the row means different things: a blank there is free, a token there is
  // impossible. A wildcard costs nothing in any frame.
  const auto emit = [&](int s, int t) -> float {
    const std::vector<float>& row = rows[static_cast<std::size_t>(t)];
    const int id = symbol(s);
    const bool inRow = id >= 0 && id < static_cast<int>(row.size());
    if (isBlank(s)) return inRow ? row[static_cast<std::size_t>(id)] : 0.0f;
    if (id == -1) return 0.0f;
    return inRow ? row[static_cast<std::size_t>(id)] : kMinusInfinity;
  };
  // Going from one symbol straight to the next leaves out the blank between them. That is allowed
  // for different tokens and between a token and a wildcard, but not for equal tokens or two
  // wildcards in a row.
  const auto canSkip = [&](int from, int to) {
    if (isBlank(to)) return false;
    const int a = symbol(from), b = symbol(to);
    if (b == -1) return a != -1;
    return a == -1 || a != b;
  };
  float best = -INFINITY;
  std::function<void(int, int, float)> walk = [&](int t, int s, float score) {
    if (t == e - 1) {
      // An alignment may finish on the last symbol or on the blank after it. Any other state at
      // the last frame means the keyword is incomplete.
      if (s >= count - 2) best = std::max(best, score);
      return;
    }
    // A path stays, moves on one state or skips one. With up to three branches per frame the work
    // grows like 3 to the power of the frames, so this suits very short recordings.
    for (const int next : {s, s + 1, s + 2}) {
      if (next >= count) continue;
      if (next == s + 2 && !canSkip(s, next)) continue;
      walk(t + 1, next, score + emit(next, t + 1));
    }
  };
  // Paths begin in state 1, on the first symbol, so a leading blank is not part of an alignment.
  // Scores are added in frame order from 0, which lets the caller compare them exactly.
  for (int start = 0; start < e; ++start) walk(start, 1, 0.0f + emit(1, start));
  return best;
}

TEST(CtcDPAlgorithmTests, TerminalScoresEqualTheBestOfEveryAlignment) {
  // The fixed seed makes the 300 trials the same on every run.
  std::mt19937 engine(7);
  std::uniform_real_distribution<float> probability(0.01f, 1.0f);
  const std::vector<int> ids = {-1, 0, 1, 2, 5};  // 5 lies outside the rows
  for (int trial = 0; trial < 300; ++trial) {
    const int frameCount = 1 + static_cast<int>(engine() % 7);
    const int tokens = 1 + static_cast<int>(engine() % 3);
    // In every fifth trial the blank lies outside the four columns, so its free case is covered
    // too.
    const int blankId = trial % 5 == 0 ? 9 : 3;
    Rows rows(static_cast<std::size_t>(frameCount));
    for (auto& row : rows) {
      for (int k = 0; k < 4; ++k) row.push_back(std::log(probability(engine)));
    }
    std::vector<int> keyword;
    for (int k = 0; k < tokens; ++k) keyword.push_back(ids[engine() % ids.size()]);
    const CtcDPAlgorithm::TerminalStates states =
        CtcDPAlgorithm::terminalStates(rows, keyword, blankId);
    ASSERT_EQ(states.scores.size(), rows.size() + 1);
    EXPECT_EQ(states.scores[0], kMinusInfinity);
    for (int e = 1; e <= frameCount; ++e) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", end " + std::to_string(e));
      const float expected = bestAlignment(rows, keyword, blankId, e);
      // Having no path gives -INFINITY, whereas a token outside the row adds kMinusInfinity to
      // other terms. Impossible ends are therefore compared by a threshold and not by value.
      if (expected <= -1e38f) {
        EXPECT_LE(states.scores[static_cast<std::size_t>(e)], -1e38f);
      } else {
        EXPECT_EQ(states.scores[static_cast<std::size_t>(e)], expected);
        EXPECT_LT(states.starts[static_cast<std::size_t>(e)], states.ends[static_cast<std::size_t>(e)]);
        // The hit's end may come before e, since an alignment can run on through trailing blanks.
        EXPECT_LE(states.ends[static_cast<std::size_t>(e)], e);
      }
    }
  }
}

// Keywords spotted together advance side by side: each must still get the ends its own
// whole-recording terminal scores give.
TEST(CtcDPAlgorithmTests, KeywordsSpottedTogetherGetTheHitsOfTheirOwnScores) {
  const int blank = 4;
  std::vector<int> spoken;
  std::mt19937 engine(5);
  // About one frame in nine draws a token from 0 to 3; the others are blank.
  for (int t = 0; t < 700; ++t) spoken.push_back(static_cast<int>(engine() % 9 == 0 ? engine() % 4 : blank));
  const Rows rows = frames(spoken, 5);
  const std::vector<std::vector<int>> tokens = {{0}, {1, 2}, {0, -1, 3}, {2, 2}, {}, {1, 0, 3, 2, 1}};
  const float minScores[] = {-3.0f, -4.0f, -2.5f, -5.0f, -1.0f, 0.0f};
  std::vector<CtcDPAlgorithm::Keyword> keywords;
  // A keyword holds a pointer to its tokens, so the token list must stay alive and unmoved until
  // the search is done.
  for (std::size_t k = 0; k < tokens.size(); ++k) keywords.push_back({&tokens[k], minScores[k]});
  for (const bool merge : {false, true}) {
    const auto together = CtcDPAlgorithm::ctcWordSpotEach(rows, keywords, merge, blank);
    ASSERT_EQ(together.size(), tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      SCOPED_TRACE("keyword " + std::to_string(k) + (merge ? ", merged" : ""));
      std::vector<Hit> expected;
      // The empty keyword keeps this list empty: it must give no hits, although its terminal
      // scores are 0.
      if (!tokens[k].empty()) {
        const auto terminal = CtcDPAlgorithm::terminalStates(rows, tokens[k], blank);
        const auto divisor = static_cast<float>(std::max(1, CtcDPAlgorithm::nonWildcardCount(tokens[k])));
        // Ends shorter than the keyword or past the recording count as impossible, so e - 1 and e
        // + 1 can be asked for at both edges.
        const auto score = [&](std::size_t e) {
          return e >= tokens[k].size() && e <= rows.size() ? terminal.scores[e] / divisor : kMinusInfinity;
        };
        Hit best{kMinusInfinity, 0, 0};
        for (std::size_t e = tokens[k].size(); e <= rows.size(); ++e) {
          const Hit hit{score(e), terminal.starts[e], terminal.ends[e]};
          // A hit is an end no worse than the one before and strictly better than the one after,
          // so a run of equal scores yields its last end: -1, -1, -2 gives the second.
          if (score(e - 1) <= hit.score && score(e + 1) < hit.score && hit.score >= minScores[k]) expected.push_back(hit);
          if (hit.score > best.score) best = hit;
        }
        if (expected.empty() && best.score >= minScores[k]) expected.push_back(best);
        if (merge) expected = CtcDPAlgorithm::mergeOverlappingHits(expected);
      }
      EXPECT_EQ(together[k], expected);
      if (k < 3 && !merge) {
        EXPECT_GT(together[k].size(), 3u);  // enough to cross blocks
      }
    }
  }
}

// A hit ending on the trailing blank may start before the hit found just before it; merging still
// takes the hits in order of start, so the hit at 7–8 stays apart from the one at 9–10.
TEST(CtcDPAlgorithmTests, HitsFoundOutOfStartOrderMergeInStartOrder) {
  // Class 0 scores 0 at frames 7 and 9. The end after frame 9 gives the hit 9-10 at 0. The final
  // end follows the token of frame 7 through blanks costing 0, 0, 2, 0 and 0, so it gives 7-8 at
  // -2 and is found after 9-10.
  const Rows rows = {{-2, -2, -1}, {-3, -2, -1}, {-3, -3, 0}, {-2, 0, -3}, {-2, -3, 0},  {-3, -1, -3}, {-2, 0, -2},
                     {0, -2, 0},   {-3, -3, 0},  {0, 0, 0},   {-3, -3, -2}, {-3, -2, 0}, {-3, 0, 0}};
  const std::vector<int> keyword = {0};
  const int blank = 2;
  const std::vector<Hit> unmerged = CtcDPAlgorithm::ctcWordSpotMultiple(rows, keyword, -100.0f, false, blank);
  // The rows are useful here just as long as they yield hits out of start order, so this is
  // checked first.
  ASSERT_FALSE(std::is_sorted(unmerged.begin(), unmerged.end(),
                              [](const Hit& a, const Hit& b) { return a.startFrame < b.startFrame; }));
  const std::vector<Hit> expected = {{-2, 0, 1}, {-2, 4, 5}, {-2, 7, 8}, {0, 9, 10}};
  // Merging inside the search and merging its raw hits afterwards must give the same list.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(rows, keyword, -100.0f, true, blank), expected);
  EXPECT_EQ(CtcDPAlgorithm::mergeOverlappingHits(unmerged), expected);
}

}  // namespace
}  // namespace sonarelle
