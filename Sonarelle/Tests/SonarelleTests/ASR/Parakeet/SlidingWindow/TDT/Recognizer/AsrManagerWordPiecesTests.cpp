// The word-piece helpers and the seam rule after a restart at the transcript's last word.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"

namespace {

using sonarelle::AsrManager;
using Pieces = std::vector<std::string>;

const std::string M = "\u2581";  // the word marker

TEST(AsrManagerWordPiecesTests, TrailingWordStartIsTheLastMarkedPieceButNotTheFirst) {
  const struct {
    Pieces pieces;
    std::optional<int> expected;
  } cases[] = {
      {{M + "the", M + "cat", "s"}, 1},
      {{M + "the"}, std::nullopt},
      {{"ing", "s"}, std::nullopt},
      {{M + "a", M + ","}, 1},  // only the marker counts, punctuation too
      {{"x", " y"}, 1},         // a leading space marks too
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    EXPECT_EQ(AsrManager::trailingWordStartIndex(c.pieces), c.expected);
  }
}

TEST(AsrManagerWordPiecesTests, PunctuationPiecesAndWordStarts) {
  const struct {
    std::string piece;
    bool punctuation;
  } punctuation[] = {{M + ",", true},  {",", true},        {M + " \u00bf ", true}, {M, false},
                     {M + "a.", false}, {"a", false},     {"", false},            {"\u2014", true}};
  for (const auto& c : punctuation) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(AsrManager::isPunctuationPiece(c.piece), c.punctuation);
  }

  const struct {
    Pieces pieces;
    bool startsWord;
  } starts[] = {
      {{M + "cat"}, true},       {{"cat"}, false},           {{M + ","}, false},
      {{M + "'", "s"}, true},    {{M + "'", M + "s"}, false}, {{M + "'"}, false},
      {{M + "-", ","}, false},   {{M, ","}, true},           {{M + "\u2019", "t"}, true},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    EXPECT_EQ(AsrManager::startsWordPiece(c.pieces, 0), c.startsWord);
  }
}

TEST(AsrManagerWordPiecesTests, WordsRunOverContinuationsAndJoiners) {
  const struct {
    Pieces pieces;
    int extent;
  } extents[] = {
      {{M + "don", "'", "t", M + "go"}, 3},
      {{M + "well", ",", M + "then"}, 1},
      {{M + "e", "-", "mail"}, 3},
      {{M + "e", "-", M + "mail"}, 1},
      {{M + "e", "-"}, 1},  // a joiner at the end joins nothing
  };
  for (const auto& c : extents) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    EXPECT_EQ(AsrManager::wordExtent(c.pieces, 0), c.extent);
  }

  EXPECT_EQ(AsrManager::wordCore({M + "Don", "\u2019", "t", "!"}), "don't");
  EXPECT_EQ(AsrManager::wordCore({M + ","}), "");
  EXPECT_EQ(AsrManager::wordCore({M + "\u00c4RGER", "-"}), "\u00e4rger");

  using Word = AsrManager::WordRecord;
  EXPECT_EQ(AsrManager::words({M + "the", M + "cat", "s"}, {10, 20, 25}, 3),
            (std::vector<Word>{{"the", 10}, {"cats", 20}}));
  EXPECT_EQ(AsrManager::words({M + "the", M + "cat", "s"}, {10, 20, 25}, 2),
            (std::vector<Word>{{"the", 10}, {"cat", 20}}));
  EXPECT_EQ(AsrManager::words({M + "the", M + "cat"}, {10}, 5), (std::vector<Word>{{"the", 10}}));
  EXPECT_EQ(AsrManager::words({"ing", M + ",", M + "a"}, {1, 2, 3}, 3),
            (std::vector<Word>{{"a", 3}}));

  EXPECT_EQ(AsrManager::firstWordPieces({",", M + "cat", "s", M + "sat"}),
            (Pieces{M + "cat", "s"}));
  EXPECT_EQ(AsrManager::firstWordPieces({",", "."}), Pieces{});
  EXPECT_EQ(AsrManager::firstWordPieces({}), Pieces{});
}

// One reconciliation: the previous transcript and the new window, both with their pieces.
struct Seam {
  std::vector<int> previous;
  std::vector<int> previousFrames;
  Pieces previousPieces;
  int trailingWordStart;
  std::vector<int> current;
  std::vector<int> currentFrames;
  Pieces currentPieces;
  Pieces suppressedPieces{};
  std::vector<int> suppressedFrames{};

  AsrManager::SeamReconciliation reconcile() const {
    return AsrManager::reconcileFinalWindowSeam(previous, previousFrames, trailingWordStart,
                                                current, currentFrames, currentPieces,
                                                previousPieces, suppressedPieces,
                                                suppressedFrames, 5, 10);
  }
};

TEST(AsrManagerWordPiecesTests, ReconciliationGuardsAnswerNothing) {
  const Seam base{{1, 2}, {190, 200}, {M + "the", M + "cat"}, 1, {2, 3}, {201, 215},
                  {M + "cat", M + "sat"}};
  ASSERT_EQ(base.reconcile(), (AsrManager::SeamReconciliation{0, 1}));

  Seam s0 = base;
  s0.trailingWordStart = 0;
  Seam sEnd = base;
  sEnd.trailingWordStart = 2;
  Seam noCurrent = base;
  noCurrent.current = {};
  noCurrent.currentFrames = {};
  noCurrent.currentPieces = {};
  Seam shortFrames = base;
  shortFrames.previousFrames = {200};
  Seam shortPieces = base;
  shortPieces.currentPieces = {M + "cat"};
  for (const Seam* seam : {&s0, &sEnd, &noCurrent, &shortFrames, &shortPieces}) {
    EXPECT_EQ(seam->reconcile(), (AsrManager::SeamReconciliation{0, 0}));
  }
}

TEST(AsrManagerWordPiecesTests, ReconciliationReplacesACutOffWordOrDropsItsRepeat) {
  const struct {
    const char* name;
    Seam seam;
    AsrManager::SeamReconciliation expected;
  } cases[] = {
      // "con" at 200 was the start of "contract": the new window's word replaces it, and the
      // sweep stops at once (198 > 190 + 5).
      {"cut-off word replaced",
       {{1, 2}, {190, 200}, {M + "the", M + "con"}, 1, {3, 4}, {198, 210},
        {M + "contract", M + "signed"}},
       {1, 0}},
      // The same word again: the previous one stays and the window's repeat goes.
      {"repeated word dropped",
       {{1, 2}, {190, 200}, {M + "the", M + "cat"}, 1, {2, 5}, {201, 215},
        {M + "cat", M + "sat"}},
       {0, 1}},
      // The window reaches no further than the transcript (205 ≤ 200 + 5): never replaced.
      {"window within the jitter",
       {{1, 2}, {190, 200}, {M + "the", M + "con"}, 1, {3, 4}, {198, 205},
        {M + "contract", M + "signed"}},
       {0, 0}},
      // An earlier word decoded again near its frame is skipped before the last word's repeat.
      {"earlier word repeated",
       {{1, 6, 2}, {180, 190, 200}, {M + "the", M + "big", M + "cat"}, 2, {6, 2, 5},
        {191, 201, 215}, {M + "big", M + "cat", M + "sat"}},
       {0, 2}},
      // After the repeat of a word that ended the transcript with punctuation, the window's
      // punctuation goes as well.
      {"repeat with its punctuation",
       {{1, 2, 7}, {190, 200, 202}, {M + "the", M + "cat", "."}, 1, {2, 7, 5}, {201, 203, 215},
        {M + "cat", ".", M + "sat"}},
       {0, 2}},
      // Leading pieces that continue a word and repeat what stays are swept.
      {"leading continuation of a kept word",
       {{1, 2, 8}, {140, 160, 170}, {M + "the", M + "cat", "s"}, 2, {8, 5}, {170, 190},
        {"s", M + "sat"}},
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.seam.reconcile(), c.expected);
  }
}

TEST(AsrManagerWordPiecesTests, AWordSeenAmongTheWithheldTokensIsNotSkippedAsARepeat) {
  // "cat" at 208 is near enough to the previous "cat" at 200 to count as its repeat...
  Seam seam{{1, 2}, {190, 200}, {M + "the", M + "cat"}, 1, {2, 5}, {208, 230},
            {M + "cat", M + "sat"}};
  EXPECT_EQ(seam.reconcile(), (AsrManager::SeamReconciliation{0, 1}));
  // ...unless the window withheld its own "cat" at 200: then the one at 208 is a second word,
  // and it lies beyond the sweep (208 > 200 + 5).
  seam.suppressedPieces = {M + "cat"};
  seam.suppressedFrames = {200};
  EXPECT_EQ(seam.reconcile(), (AsrManager::SeamReconciliation{0, 0}));
  // Withheld lists of different lengths are ignored.
  seam.suppressedFrames = {200, 201};
  EXPECT_EQ(seam.reconcile(), (AsrManager::SeamReconciliation{0, 1}));
}

}  // namespace
