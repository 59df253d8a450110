// The pure pieces of the long-audio path: which re-decoded tokens fill a seam gap, a decode's
// token list, and the window geometry and choice rule of dual-decode arbitration.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.h"
#include "ThrownError.h"

namespace sonarelle::testing {
namespace {

using NeighborWord = ChunkProcessor::NeighborWord;

// Exercises static functions of ChunkProcessor on hand-made tokens and tallies, with no audio and
// no model. These ids index a tiny vocabulary from which the splice-safe ids are derived, and
// candidate() turns (id, frame) pairs into the parallel arrays spliceCandidate takes, with the gap
// fixed at frames 20 to 40. Both tables are function-local statics, built on first use and then
// shared unchanged. The later tests turn a decoder hypothesis into a token list, then check where
// a dual-decode window lies and which of the plans A, B and C wins.
enum Id : int {
  hello = 1,  // "▁Hello,"
  the = 2,
  cat = 3,
  s = 4,  // "s"
  question = 5,
  bang = 6,
  apostrophe = 7,
  dog = 8,
  cafe = 9,  // "▁Café"
  period = 10,
  ran = 11,
  sat = 13,
  comma = 14,
};

// Pieces that begin a word carry the U+2581 mark; "s" and the punctuation pieces do not. The word
// tests rest on that difference, so a new piece needs the right form.
const ChunkProcessor::Vocabulary& vocabulary() {
  static const ChunkProcessor::Vocabulary pieces{
      {hello, "\u2581Hello,"}, {the, "\u2581the"}, {cat, "\u2581cat"},  {s, "s"},
      {question, "?"},         {bang, "!"},        {apostrophe, "'"},   {dog, "\u2581dog"},
      {cafe, "\u2581Caf\u00e9"}, {period, "."},    {ran, "\u2581ran"},  {sat, "\u2581sat"},
      {comma, ","}};
  return pieces;
}

// The optional has three states that the tests tell apart: a filled set, an empty set (no token
// starts a word) and nullopt (no word information, so each token stands as its own word).
const std::optional<std::unordered_set<int>>& safeIds() {
  static const auto ids = ChunkProcessor::spliceSafeTokenIds(vocabulary());
  return ids;
}

TokenList tokens(const std::vector<std::pair<int, int>>& idsAndFrames, float confidence = 0.9f) {
  TokenList list;
  for (const auto& [id, frame] : idsAndFrames) list.push_back({id, frame, confidence, 1});
  return list;
}

// spliceCandidate over a window given as (id, frame) pairs, all of confidence 0.9, gap [20, 40).
TokenList candidate(const std::vector<std::pair<int, int>>& window,
                    const std::optional<NeighborWord>& lead,
                    NeighborWord tail = {"far", 100},
                    const std::optional<std::unordered_set<int>>& safe = safeIds()) {
  // Entry i of all four arrays describes the same token, so they must grow together.
  std::vector<int> ids, frames, durations;
  std::vector<float> confidences;
  for (const auto& [id, frame] : window) {
    ids.push_back(id);
    frames.push_back(frame);
    confidences.push_back(0.9f);
    durations.push_back(1);
  }
  return ChunkProcessor::spliceCandidate(ids, frames, confidences, durations, 20, 40, lead, tail,
                                         safe, vocabulary());
}

// Drops confidence and duration, so comparisons made through it check only which tokens survive
// and at which frames.
std::vector<std::pair<int, int>> idsAndFrames(const TokenList& list) {
  std::vector<std::pair<int, int>> pairs;
  for (const TokenTuple& token : list) pairs.push_back({token.token, token.timestamp});
  return pairs;
}

using Pairs = std::vector<std::pair<int, int>>;

// Folding removes the word mark, case, accents and punctuation, so "▁Hello," and "hello" compare
// equal. An id without a piece becomes "#" plus its number, which keeps different unknown ids
// distinct.
TEST(SpliceCandidateTests, ComparableWordsFoldPiecesAndNameUnknownIds) {
  EXPECT_EQ(ChunkProcessor::comparableWord({hello}, vocabulary()), "hello");
  EXPECT_EQ(ChunkProcessor::comparableWord({cafe}, vocabulary()), "cafe");
  EXPECT_EQ(ChunkProcessor::comparableWord({cat, s, question}, vocabulary()), "cats");
  EXPECT_EQ(ChunkProcessor::comparableWord({1234}, {}), "#1234");
  EXPECT_EQ(ChunkProcessor::comparableWord({}, vocabulary()), "");
  // Full-width letters fold to their ordinary forms.
  EXPECT_EQ(ChunkProcessor::comparableWord({1}, {{1, "\u2581\uFF21\uFF22"}}), "ab");
}

// The frame returned is that of the word's first piece: "cat" at 12 and "s" at 13 give "cats" at
// 12.
TEST(SpliceCandidateTests, NeighbourWordsSkipPunctuationAndSpanTheirPieces) {
  const TokenList list = tokens({{comma, 8}, {the, 10}, {cat, 12}, {s, 13}, {question, 14}, {dog, 20}});
  // Backwards from "?": the word before it, all its pieces.
  EXPECT_EQ(ChunkProcessor::neighborWord(list, 4, -1, safeIds(), vocabulary()), (NeighborWord{"cats", 12}));
  // The search includes the index it starts from, so dog at index 5 is its own answer.
  EXPECT_EQ(ChunkProcessor::neighborWord(list, 5, +1, safeIds(), vocabulary()), (NeighborWord{"dog", 20}));
  // At index 0 the word that starts there, comma or not.
  EXPECT_EQ(ChunkProcessor::neighborWord(list, 0, -1, safeIds(), vocabulary()), (NeighborWord{"", 8}));
  // Without word information the anchor alone.
  EXPECT_EQ(ChunkProcessor::neighborWord(list, 4, -1, std::nullopt, vocabulary()), (NeighborWord{"s", 13}));
}

// The default tail at frame 100 is far from every token here, so only the bounds decide. Selection
// stops before frame 39, one short of the gap's end, which is why ran is left out in both calls.
TEST(SpliceCandidateTests, SelectionRespectsTheGapBounds) {
  const Pairs window{{the, 20}, {cat, 21}, {dog, 38}, {ran, 39}};
  // With a lead word the gap's first frame is excluded, so the token at 20 goes; without one, as
  // in the next call, frame 20 is included.
  EXPECT_EQ(idsAndFrames(candidate(window, NeighborWord{"far", 0})), (Pairs{{cat, 21}, {dog, 38}}));
  EXPECT_EQ(idsAndFrames(candidate(window, std::nullopt)), (Pairs{{the, 20}, {cat, 21}, {dog, 38}}));
}

// Completion may reach further than selection: a continuation piece at 39 is taken although a new
// word at 39 is not. The word that follows at 44 or 45 marks where the last word ends.
TEST(SpliceCandidateTests, TailCompletionKeepsAWordsPiecesAndDropsAWordThatOverruns) {
  // "s" at 39 finishes "cats" inside the gap.
  EXPECT_EQ(idsAndFrames(candidate({{the, 25}, {cat, 30}, {s, 39}, {dog, 45}}, std::nullopt)),
            (Pairs{{the, 25}, {cat, 30}, {s, 39}}));
  // At 41 it lies past the gap: the whole last word goes, the words before it stay.
  EXPECT_EQ(idsAndFrames(candidate({{the, 25}, {cat, 30}, {s, 41}, {dog, 45}}, std::nullopt)),
            (Pairs{{the, 25}}));
  // An apostrophe followed by a continuation piece belongs to the word; stamps are clamped.
  EXPECT_EQ(idsAndFrames(candidate({{dog, 30}, {apostrophe, 40}, {s, 40}, {ran, 44}}, std::nullopt)),
            (Pairs{}));
  // The apostrophe at 38 is selected directly, and the "s" at 39 then joins as the rest of the
  // same word.
  EXPECT_EQ(idsAndFrames(candidate({{the, 22}, {dog, 30}, {apostrophe, 38}, {s, 39}, {ran, 44}}, std::nullopt)),
            (Pairs{{the, 22}, {dog, 30}, {apostrophe, 38}, {s, 39}}));
}

// Distance from the neighbour decides first and text second: very close words go whatever they
// say, somewhat distant ones only when the text matches, and farther ones stay even when it does.
TEST(SpliceCandidateTests, LeadAndTailWordsAreNotRepeated) {
  // The distances in the case names are counted from this frame: 21 is 2 away, 24 is 5 and 26 is
  // 7.
  const NeighborWord lead{"cat", 19};
  const struct {
    const char* name;
    Pairs window;
    Pairs expected;
  } cases[] = {
      {"2 frames: dropped whatever its text", {{dog, 21}, {sat, 30}}, {{sat, 30}}},
      {"5 frames, same text: dropped", {{cat, 24}, {sat, 30}}, {{sat, 30}}},
      {"5 frames, other text: kept", {{dog, 24}, {sat, 30}}, {{dog, 24}, {sat, 30}}},
      {"7 frames, same text: kept", {{cat, 26}, {sat, 30}}, {{cat, 26}, {sat, 30}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idsAndFrames(candidate(c.window, lead)), c.expected);
  }
  // The tail word at the candidate's end.
  EXPECT_EQ(idsAndFrames(candidate({{sat, 25}, {dog, 37}}, std::nullopt, NeighborWord{"dog", 40})),
            (Pairs{{sat, 25}}));
  // The same word as the tail, but 10 frames before it instead of 3, counts as a genuine
  // repetition and stays.
  EXPECT_EQ(idsAndFrames(candidate({{sat, 25}, {dog, 30}}, std::nullopt, NeighborWord{"dog", 40})),
            (Pairs{{sat, 25}, {dog, 30}}));
}

// Of a run of closing marks only the first survives, so "?!" becomes "?". Trimming at the front
// also takes punctuation that belongs to the cut word: "s" and "." both go before dog.
TEST(SpliceCandidateTests, ClosingMarksAreReducedToTheFirstAndLeadingPiecesTrimmed) {
  EXPECT_EQ(idsAndFrames(candidate({{cat, 25}, {question, 26}, {bang, 27}}, std::nullopt)),
            (Pairs{{cat, 25}, {question, 26}}));
  // A candidate that begins inside a word starts at the next word.
  EXPECT_EQ(idsAndFrames(candidate({{s, 22}, {period, 23}, {dog, 30}}, std::nullopt)),
            (Pairs{{dog, 30}}));
  // An empty set of splice-safe ids makes the whole candidate one word that never starts.
  EXPECT_TRUE(candidate({{cat, 25}}, std::nullopt, {"far", 100}, std::unordered_set<int>{}).empty());
  // Without word information every token is a word.
  EXPECT_EQ(idsAndFrames(candidate({{s, 22}, {dog, 30}}, std::nullopt, {"far", 100}, std::nullopt)),
            (Pairs{{s, 22}, {dog, 30}}));
}

// For an even count the upper of the two middle values is used: {0.6, 0.9} gives 0.9 and passes,
// while {0.6, 0.69, 0.9} gives 0.69 and fails. The limit itself passes, and an empty splice does
// not.
TEST(SpliceCandidateTests, ASpliceIsConfidentWhenItsUpperMedianReaches07) {
  const auto withConfidences = [](std::vector<float> confidences) {
    TokenList list;
    for (float confidence : confidences) list.push_back({cat, 0, confidence, 0});
    return list;
  };
  EXPECT_TRUE(ChunkProcessor::isConfidentSplice(withConfidences({0.9f, 0.6f})));
  EXPECT_FALSE(ChunkProcessor::isConfidentSplice(withConfidences({0.6f, 0.69f, 0.9f})));
  EXPECT_TRUE(ChunkProcessor::isConfidentSplice(withConfidences({0.7f})));
  EXPECT_FALSE(ChunkProcessor::isConfidentSplice({}));
}

// The hypothesis is changed step by step, so each check builds on the one before.
TEST(WindowTokenListTests, HypothesesBecomeTokenLists) {
  TdtHypothesis hypothesis;
  hypothesis.ySequence = {1, 2};
  hypothesis.timestamps = {10, 12};
  hypothesis.tokenConfidences = {0.9f, 0.8f};
  hypothesis.tokenDurations = {1, 2};
  EXPECT_EQ(ChunkProcessor::tokenList(hypothesis, 188), (TokenList{{1, 10, 0.9f, 1}, {2, 12, 0.8f, 2}}));
  EXPECT_TRUE(ChunkProcessor::tokenList(hypothesis, 0).empty());

  // Durations are optional: when their count differs from the tokens', every duration becomes 0
  // and the tokens are kept. A missing confidence, below, is an error instead.
  hypothesis.tokenDurations = {1};
  EXPECT_EQ(ChunkProcessor::tokenList(hypothesis, 188), (TokenList{{1, 10, 0.9f, 0}, {2, 12, 0.8f, 0}}));

  hypothesis.tokenConfidences = {0.9f};
  EXPECT_EQ(thrownDescription([&] { ChunkProcessor::tokenList(hypothesis, 188); }),
            "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
}

// Starts and ends are whole frames of 1,280 samples, and each of these windows spans 187 of them
// (239,360 samples). The second field is how far the decode start was moved left of the requested
// start.
TEST(DualDecodeArbitrationRuleTests, WindowGeometryFollowsTheWorkedExamples) {
  using Window = ChunkProcessor::DualDecodeWindow;
  // The first two cases start at start minus warmup: 207360 - 8960 = 198400, frame 155. In the
  // third the window would run too far, so it is moved left until it just covers 990000: 990000 -
  // 239360 = 750640, rounded up to frame 587, which is 751360.
  const struct {
    std::int64_t start, warmup;
    Window expected;
    int firstFrame, endFrame;
  } cases[] = {
      {207360, 0, {true, 0, 207360, 446720, false}, 162, 349},
      {207360, 8960, {true, 8960, 198400, 437760, false}, 155, 342},
      {898560, 0, {true, 147200, 751360, 990720, false}, 587, 774},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const Window window = ChunkProcessor::dualDecodeWindow(c.start, c.warmup, 1000000, 990000);
    EXPECT_EQ(window, c.expected);
    EXPECT_EQ(window.readEnd - window.decodeStart, 239360);
    EXPECT_EQ(window.frames(), (WindowFrames{c.firstFrame, c.endFrame}));
  }
  // Here the requested start already lies beyond 990000.
  EXPECT_FALSE(ChunkProcessor::dualDecodeWindow(995840, 0, 1000000, 990000).decodable);
  // A window whose end reaches the total is the last one.
  EXPECT_TRUE(ChunkProcessor::dualDecodeWindow(800000, 0, 1000000, 1000000).isLastChunk);
}

// C needs at least 1.15 times A's tokens, agreement of at least 0.75 of A's count, and a mean
// within 0.03 of A's, limits included. B needs 0.6 to 0.9 times A's tokens and a strictly higher
// mean. Anything else, including an empty A, gives A.
TEST(DualDecodeArbitrationRuleTests, ThePlanIsChosenAtTheBoundariesInSinglePrecision) {
  using Tally = ChunkProcessor::DualDecodeTally;
  // A tally holds the sum of confidences, not the mean. The near-limit cases use 16 and 32 tokens
  // because scaling by a power of two is exact in binary floating point, so a mean one step past
  // the limit survives the division.
  const auto tally = [](int count, float mean) { return Tally{count, mean * static_cast<float>(count)}; };
  const float upper = 0.5f + 0.03f;
  const float lower = 0.5f - 0.03f;
  const float above = std::nextafter(upper, 1.0f);
  const float below = std::nextafter(lower, 0.0f);
  const struct {
    const char* name;
    Tally a, b, c;
    int agreeing;
    char plan;
  } cases[] = {
      {"C at 23/20 and agreement 0.75", tally(20, 0.8f), tally(20, 0.8f), {23, 0.8f * 23}, 15, 'C'},
      {"agreement 0.7 is too little", tally(20, 0.8f), tally(20, 0.8f), {23, 0.8f * 23}, 14, 'A'},
      {"22/20 is too few", tally(20, 0.8f), tally(20, 0.8f), {22, 0.8f * 22}, 20, 'A'},
      {"mean C at mean A + 0.03", tally(16, 0.5f), tally(16, 0.5f), {32, upper * 32}, 16, 'C'},
      {"mean C just above", tally(16, 0.5f), tally(16, 0.5f), {32, above * 32}, 16, 'A'},
      {"mean C at mean A - 0.03", tally(16, 0.5f), tally(16, 0.5f), {32, lower * 32}, 16, 'C'},
      {"mean C just below", tally(16, 0.5f), tally(16, 0.5f), {32, below * 32}, 16, 'A'},
      {"B at 3/5", tally(5, 0.5f), tally(3, 0.6f), tally(5, 0.5f), 5, 'B'},
      {"B at 9/10", tally(10, 0.5f), tally(9, 0.6f), tally(10, 0.5f), 10, 'B'},
      {"B at 2/5 is too few", tally(5, 0.5f), tally(2, 0.6f), tally(5, 0.5f), 5, 'A'},
      {"B at 10/10 is too many", tally(10, 0.5f), tally(10, 0.6f), tally(10, 0.5f), 10, 'A'},
      {"B at equal means", tally(10, 0.5f), tally(8, 0.5f), tally(10, 0.5f), 10, 'A'},
      {"nA = 0", {0, 0}, tally(4, 0.9f), tally(8, 0.9f), 0, 'A'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkProcessor::chooseDualDecodePlan(c.a, c.b, c.c, c.agreeing).plan, c.plan);
  }
  // With no tokens the means print as -inf and the ratios as 1.0 instead of dividing by zero.
  EXPECT_EQ(ChunkProcessor::chooseDualDecodePlan({0, 0}, {0, 0}, {0, 0}, 0).logLine,
            "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) "
            "B/A=1.0 C/A=1.0 C-agree=1.0 -> A");
  // C has enough tokens (5/4) and agreement (3/4), but its mean is 0.175 below A's. B has 3/4 of
  // the tokens and the higher mean, so it wins.
  EXPECT_EQ(ChunkProcessor::chooseDualDecodePlan({4, 3.5f}, {3, 2.7f}, {5, 3.5f}, 3).logLine,
            "[dual-decode probe] A=(n=4, conf=0.875) B=(n=3, conf=0.90000004) C=(n=5, conf=0.7) "
            "B/A=0.75 C/A=1.25 C-agree=0.75 -> B");
}

}  // namespace
}  // namespace sonarelle::testing
