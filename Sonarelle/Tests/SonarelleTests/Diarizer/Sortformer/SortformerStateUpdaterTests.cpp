/*
 * Tests how `SortformerStateUpdater` carries frames from a chunk into the FIFO, from there into
 * the speaker cache, and compresses the cache once it overflows. Predictions are laid out as
 * cache, FIFO, left context, core and right context, and the tests build them in that order.
 * Embedding frames hold one repeated number, so a frame can be recognised wherever it ends up.
 * `stateWith` and `Compression` prepare states directly, while `runCourse` reaches them through
 * repeated updates on one state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Diarizer/Sortformer/SortformerStateUpdater.h"
#include "SortformerTestCase.h"

namespace sonarelle::testing {
namespace {

// Probabilities per frame and values per embedding. The expected error texts below spell out 4 and
// 512, so they have to change together with these.
constexpr int N = 4;
constexpr int D = 512;

// Probabilities of one frame.
using Frame = std::vector<float>;
// Sums to 0.16, below the silence threshold of 0.2, so such a frame counts as silent when it moves
// to the cache.
const Frame kSilent = {0.04f, 0.04f, 0.04f, 0.04f};

Frame speaking(int slot, float p = 0.9f) {
  Frame frame(N, 0.04f);
  frame[static_cast<size_t>(slot)] = p;
  return frame;
}

std::vector<float> flatten(const std::vector<Frame>& frames) {
  std::vector<float> values;
  for (const Frame& frame : frames) values.insert(values.end(), frame.begin(), frame.end());
  return values;
}

// `count` embedding frames whose every value is first, first + 1, …
std::vector<float> embeddings(int count, float first) {
  std::vector<float> values;
  for (int t = 0; t < count; ++t) values.insert(values.end(), D, first + static_cast<float>(t));
  return values;
}

// A state holding `cacheFrames` and `fifoFrames` frames, embeddings numbered from 100 and 200,
// with probabilities for both when given.
SortformerStreamingState stateWith(const SortformerConfig& config, int cacheFrames, int fifoFrames,
                                   std::optional<std::vector<float>> cachePreds = std::nullopt) {
  SortformerStreamingState state(config);
  state.spkcache = embeddings(cacheFrames, 100);
  state.spkcacheLength = cacheFrames;
  state.spkcachePreds = std::move(cachePreds);
  state.fifo = embeddings(fifoFrames, 200);
  state.fifoLength = fifoFrames;
  // 0.3 differs from the probabilities the tests pass to an update, so a test can tell whether the
  // FIFO's predictions were replaced. An empty FIFO keeps what the constructor gave it.
  if (fifoFrames > 0)
    state.fifoPreds = std::vector<float>(static_cast<size_t>(fifoFrames) * N, 0.3f);
  return state;
}

// `exceptFifoPreds` is for updates that fail after they have already refreshed the FIFO's
// predictions; the rest of the state must still match.
void expectSameState(const SortformerStreamingState& a, const SortformerStreamingState& b,
                     bool exceptFifoPreds = false) {
  EXPECT_EQ(a.spkcache, b.spkcache);
  EXPECT_EQ(a.spkcacheLength, b.spkcacheLength);
  EXPECT_EQ(a.spkcachePreds, b.spkcachePreds);
  EXPECT_EQ(a.fifo, b.fifo);
  EXPECT_EQ(a.fifoLength, b.fifoLength);
  if (!exceptFifoPreds) {
    EXPECT_EQ(a.fifoPreds, b.fifoPreds);
  }
  EXPECT_EQ(a.meanSilenceEmbedding, b.meanSilenceEmbedding);
  EXPECT_EQ(a.silenceFrameCount, b.silenceFrameCount);
}

// The frame each cache slot holds (its embeddings are numbered from 100), or -1 for the silence
// embedding with zero probabilities.
std::vector<int> cacheSlots(const SortformerStreamingState& state) {
  std::vector<int> slots;
  for (int j = 0; j < state.spkcacheLength; ++j) {
    const float* embedding = state.spkcache.data() + static_cast<size_t>(j) * D;
    // Both conditions are needed. In `Compression` a silent new frame has the same embedding as
    // the silence mean but probabilities of 0.04, so if it were kept it would show up as -101
    // instead of passing for a silence slot. The state must hold cache probabilities, which it
    // does after a compression.
    const bool silence =
        std::equal(embedding, embedding + D, state.meanSilenceEmbedding.begin()) &&
        std::all_of(state.spkcachePreds->begin() + j * N,
                    state.spkcachePreds->begin() + (j + 1) * N, [](float p) { return p == 0.0f; });
    slots.push_back(silence ? -1 : static_cast<int>(embedding[0]) - 100);
  }
  return slots;
}

TEST(SortformerStateUpdaterTests, FirstUpdateConfirmsTheCoreAndKeepsTheLookAheadTentative) {
  const SortformerStateUpdater updater(SortformerConfig::default_());
  SortformerStreamingState state(SortformerConfig::default_());
  // L 1, C 6, R 7; no FIFO yet, so the predictions cover the chunk alone.
  std::vector<Frame> frames;
  // Each frame gets a different peak, 0.50 to 0.63, so a slice that is off by one frame cannot
  // compare equal.
  for (int t = 0; t < 14; ++t)
    frames.push_back(speaking(t % 4, 0.5f + 0.01f * static_cast<float>(t)));
  const std::vector<float> preds = flatten(frames);
  const StreamingUpdateResult result =
      updater.streamingUpdate(state, embeddings(14, 0), preds, 1, 7);
  // Four values a frame: skipping the left context frame starts the core at value 4, and its six
  // frames end at 28. The remaining seven frames are the look-ahead.
  EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin() + 4, preds.begin() + 28));
  EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 28, preds.end()));
  EXPECT_EQ(result.confirmedFrameCount(), 6);
  EXPECT_EQ(result.tentativeFrameCount(), 7);
  EXPECT_EQ(state.fifoLength, 6);
  // The FIFO takes core embeddings 1 to 6. Frame 0 is left context and does not enter it.
  EXPECT_EQ(state.fifo, embeddings(6, 1));
  EXPECT_EQ(state.fifoPreds, result.confirmed);
  EXPECT_EQ(state.spkcacheLength, 0);
}

TEST(SortformerStateUpdaterTests, AChunkOfContextOnlyAddsNothing) {
  const SortformerStateUpdater updater(SortformerConfig::default_());
  SortformerStreamingState state = stateWith(SortformerConfig::default_(), 0, 3);
  // Eight chunk frames minus one left and seven right leave a core of zero frames, yet the seven
  // look-ahead frames still give 7 × 4 = 28 tentative values.
  const std::vector<float> preds(static_cast<size_t>(3 + 8) * N, 0.6f);
  const StreamingUpdateResult result =
      updater.streamingUpdate(state, embeddings(8, 0), preds, 1, 7);
  EXPECT_TRUE(result.confirmed.empty());
  EXPECT_EQ(result.tentative.size(), 28u);
  EXPECT_EQ(state.fifoLength, 3);
  EXPECT_EQ(state.fifo, embeddings(3, 200));
}

TEST(SortformerStateUpdaterTests, RefusesShortInputsAndBrokenStatesWithoutLosingTheState) {
  const SortformerConfig config = SortformerConfig::default_();
  const SortformerStateUpdater updater(config);
  // S 2, F 3, L 1, C 6, R 7.
  const int S = 2, F = 3;
  // `breakState` damages a valid state before the call. `fifoPredsRefreshed` tells whether the
  // failure comes after the FIFO's predictions have been replaced, the one change a refused update
  // may leave behind.
  struct Row {
    const char* label;
    std::function<void(SortformerStreamingState&)> breakState;
    int chunkFrames;
    int predsValues;
    int left;
    SortformerError::Kind kind;
    std::string description;
    bool fifoPredsRefreshed;
  };
  const auto intact = [](SortformerStreamingState&) {};
  using Kind = SortformerError::Kind;
  const int full = (S + F + 1 + 6 + 7) * N;
  // The prediction rows each stop one value short of a boundary: 5 frames need 20 values, 12 need
  // 48 and 19 need 76. In the embedding row the contexts alone take 8 × 512 = 4096 values, but
  // seven frames bring 3584. Inconsistent states and negative contexts are refused before anything
  // changes.
  const Row rows[] = {
      {"FIFO predictions one short", intact, 14, (S + F) * N - 1, 1, Kind::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for FIFO in streaming update: 20 > 19",
       false},
      {"core predictions one short", intact, 14, (S + F + 1 + 6) * N - 1, 1,
       Kind::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for chunk in streaming update: 48 > 47",
       true},
      {"look-ahead predictions one short", intact, 14, full - 1, 1, Kind::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for tentative predictions in streaming "
       "update: 76 > 75",
       true},
      {"fewer embeddings than the contexts", intact, 7, full, 1, Kind::insufficientChunkLength,
       "Insufficient chunk length: Not enough chunk embeddings for streaming update: 4096 > 3584",
       true},
      {"a cleaned-up state", [](SortformerStreamingState& s) { s.cleanup(); }, 14, full, 1,
       Kind::invalidState, "Invalid state: meanSilenceEmbedding holds 0 values, not 512", false},
      {"cache embeddings for another length",
       [](SortformerStreamingState& s) { s.spkcacheLength = 3; }, 14, full, 1, Kind::invalidState,
       "Invalid state: spkcache holds 1024 values for 3 frames of 512", false},
      {"FIFO predictions for another length",
       [](SortformerStreamingState& s) { s.fifoPreds->push_back(0.5f); }, 14, full, 1,
       Kind::invalidState, "Invalid state: fifoPreds holds 13 values for 3 frames of 4", false},
      {"cache predictions for another length",
       [](SortformerStreamingState& s) { s.spkcachePreds = std::vector<float>(4); }, 14, full, 1,
       Kind::invalidState, "Invalid state: spkcachePreds holds 4 values for 2 frames of 4", false},
      {"a negative context", intact, 14, full, -1, Kind::invalidState,
       "Invalid state: negative context (left -1, right 7)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SortformerStreamingState state = stateWith(config, S, F);
    row.breakState(state);
    // Copied after `breakState`, so the comparison is with the damaged state the update received,
    // not with the intact one.
    const SortformerStreamingState before = state;
    const std::vector<float> preds(static_cast<size_t>(row.predsValues), 0.7f);
    try {
      updater.streamingUpdate(state, embeddings(row.chunkFrames, 0), preds, row.left, 7);
      ADD_FAILURE() << "the update succeeded";
    } catch (const SortformerError& error) {
      EXPECT_EQ(error.kind(), row.kind);
      EXPECT_EQ(error.errorDescription(), row.description);
    }
    expectSameState(before, state, row.fifoPredsRefreshed);
    if (row.fifoPredsRefreshed) {
      // The model's new opinion of the FIFO, frames S … S + F of the predictions.
      EXPECT_EQ(state.fifoPreds, std::vector<float>(static_cast<size_t>(F) * N, 0.7f));
    }
  }
}

TEST(SortformerStateUpdaterTests, AnOverflowingFifoMovesAtLeastAPeriodAndFeedsTheSilenceMean) {
  struct Row {
    const char* label;
    int fifoLen;
    int fifoFrames;
    int coreFrames;
    int moved;
  };
  // In the first row 36 + 6 = 42 frames exceed 40 by two, but a whole period of 31 moves and 11
  // stay. In the second the FIFO may keep nothing, and the 20 frames present are fewer than a
  // period, so the move stops at 20.
  const Row rows[] = {
      {"two frames over moves a period", 40, 36, 6, 31},
      {"an empty FIFO's frames all move", 0, 14, 6, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SortformerConfig config = SortformerConfig::default_();
    config.fifoLen = row.fifoLen;
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state = stateWith(config, 5, row.fifoFrames);
    const int total = 5 + row.fifoFrames + row.coreFrames;
    // All FIFO and core frames silent, so each moved frame enters the mean.
    const std::vector<float> preds(static_cast<size_t>(total) * N, 0.01f);
    updater.streamingUpdate(state, embeddings(row.coreFrames, 300), preds, 0, 0);
    EXPECT_EQ(state.spkcacheLength, 5 + row.moved);
    EXPECT_EQ(state.fifoLength, row.fifoFrames + row.coreFrames - row.moved);
    EXPECT_EQ(state.fifoPreds->size(), static_cast<size_t>(state.fifoLength) * N);
    // Until the cache first overflows it keeps no probabilities.
    EXPECT_FALSE(state.spkcachePreds.has_value());
    // The first frame appended after the five cached ones must be the oldest in the FIFO, number
    // 200.
    EXPECT_EQ(std::vector<float>(state.spkcache.begin() + 5 * D, state.spkcache.begin() + 6 * D),
              std::vector<float>(D, 200.0f));
    // Frames are counted when they move, so those still waiting in the FIFO are not in the mean
    // yet.
    EXPECT_EQ(state.silenceFrameCount, row.moved);
  }
}

TEST(SortformerStateUpdaterTests, SilenceMeanTakesFramesStrictlyBelowTheThreshold) {
  SortformerConfig config = SortformerConfig::default_();
  config.fifoLen = 0;
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  // Embeddings all 1, 9, 2, 3; the frame of all 9 sums to exactly the threshold.
  std::vector<float> chunk;
  for (float value : {1.0f, 9.0f, 2.0f, 3.0f}) chunk.insert(chunk.end(), D, value);
  // The sum over the four speakers decides, not the largest value: the third frame sums to 0.19
  // and counts. The second reaches 0.2 and does not, which leaves embeddings 1, 2 and 3 with a
  // mean of 2; including the 9 would shift it.
  const std::vector<float> preds =
      flatten({{0.19f, 0, 0, 0}, {0.2f, 0, 0, 0}, {0.1f, 0.05f, 0.04f, 0}, {0, 0, 0, 0}});
  updater.streamingUpdate(state, chunk, preds, 0, 0);
  EXPECT_EQ(state.spkcacheLength, 4);
  EXPECT_EQ(state.silenceFrameCount, 3);
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(D, 2.0f));
}

// A cache of crafted frames (embeddings numbered from 100) about to overflow: one core frame joins
// an empty FIFO of capacity 0 and moves to the cache at once.
struct Compression {
  // `config` has to be declared before `state`: the constructor moves its argument into `config`
  // and then builds `state` from that member.
  SortformerConfig config;
  SortformerStreamingState state;

  Compression(SortformerConfig configuration, const std::vector<Frame>& cacheFrames)
      : config(std::move(configuration)), state(config) {
    const int S = static_cast<int>(cacheFrames.size());
    state = stateWith(config, S, 0, flatten(cacheFrames));
    // -1 cannot be mistaken for a cached frame, since those are numbered from 100. The count
    // starts at 4, so one silent new frame brings it to 5.
    state.meanSilenceEmbedding.assign(D, -1.0f);
    state.silenceFrameCount = 4;
  }

  // A silent new frame equals the silence mean, which therefore stays; a speaking one is
  // numbered after the cache's frames.
  void run(const Frame& newFrame = kSilent) {
    const SortformerStateUpdater updater(config);
    // The fresh predictions call each cached frame silent, whatever the state has stored for it.
    // The expected results follow the stored probabilities, so a compression that used the fresh
    // ones would fail.
    std::vector<Frame> preds(static_cast<size_t>(state.spkcacheLength), kSilent);
    preds.push_back(newFrame);
    const float value =
        newFrame == kSilent ? -1.0f : static_cast<float>(100 + state.spkcacheLength);
    updater.streamingUpdate(state, std::vector<float>(D, value), flatten(preds), 0, 0);
  }
};

// A core of one frame, no contexts, a FIFO of 0 and a period of 1: each update moves exactly one
// frame, which pushes a full cache one over its length.
SortformerConfig compressionConfig(int spkcacheLen, int silenceSlots) {
  return SortformerConfig(std::nullopt, ModelPrecision::fp16, 1, 0, 0, 0, spkcacheLen, 1, 0.2f,
                          silenceSlots);
}

TEST(SortformerStateUpdaterTests, CompressionKeepsEachSpeakersClearestFramesThenItsSilenceSlots) {
  // 188 cache frames plus the new one; only frames 0 … 29 speak, each for speaker t mod 3.
  std::vector<Frame> frames;
  for (int t = 0; t < 188; ++t) frames.push_back(t < 30 ? speaking(t % 3) : kSilent);
  Compression compression(compressionConfig(188, 3), frames);
  compression.run();
  const SortformerStreamingState& state = compression.state;
  EXPECT_EQ(state.spkcacheLength, 188);
  ASSERT_EQ(state.spkcache.size(), 188u * D);
  ASSERT_EQ(state.spkcachePreds->size(), 188u * N);

  // Blocks come in speaker order, each with its frames in time order: 0, 3, … 27, then three
  // silence slots for speaker 0. The four blocks take 13 + 13 + 13 + 3 = 42 slots, and the other
  // 146 read as silence because silent frames are not used as filler.
  std::vector<int> expected;
  for (int speaker = 0; speaker < 3; ++speaker) {
    for (int t = speaker; t < 30; t += 3) expected.push_back(t);
    expected.insert(expected.end(), 3, -1);
  }
  // Speaker 3 never speaks: its block is its silence slots alone; then the unfilled slots.
  expected.insert(expected.end(), 3, -1);
  expected.resize(188, -1);
  EXPECT_EQ(cacheSlots(state), expected);
  // A kept frame brings its probabilities along.
  EXPECT_EQ(std::vector<float>(state.spkcachePreds->begin() + 4, state.spkcachePreds->begin() + 8),
            speaking(0));
  // Only the frame that moved is added to the count of 4; the silent frames already in the cache
  // are not counted again.
  EXPECT_EQ(state.silenceFrameCount, 5);
}

TEST(SortformerStateUpdaterTests, TiesGoToTheEarlierFrameAndThenToTheLowerSpeaker) {
  // Cache of 8 with one silence slot a speaker: four slots to fill.
  {
    SCOPED_TRACE("the bonus for a speaker's best frame goes to the earlier of two equal ones");
    Compression compression(compressionConfig(8, 1),
                            {kSilent, speaking(0, 0.8f), speaking(0, 0.8f), speaking(1),
                             speaking(1), speaking(1), speaking(1), speaking(1)});
    compression.run();
    // Frame 1 is kept at 0.8 although frames 6 and 7 at 0.9 are dropped, which only its bonus
    // explains. Its equal, frame 2, gets none and loses.
    EXPECT_EQ(cacheSlots(compression.state), (std::vector<int>{1, -1, 3, 4, 5, -1, -1, -1}));
  }
  {
    SCOPED_TRACE("without bonuses the lower speaker wins, then the earlier frame");
    SortformerConfig config = compressionConfig(8, 1);
    config.strongBoostRate = 0;
    config.weakBoostRate = 0;
    Compression compression(config, {kSilent, speaking(1), speaking(1), speaking(1), speaking(0),
                                     speaking(0), speaking(0), kSilent});
    compression.run();
    // Equal scores give speaker 0 its three frames 4, 5 and 6 first, although speaker 1 spoke
    // earlier. The one slot left goes to frame 1, the earliest of speaker 1.
    EXPECT_EQ(cacheSlots(compression.state), (std::vector<int>{4, 5, 6, -1, 1, -1, -1, -1}));
  }
  {
    SCOPED_TRACE("the newest frame, beyond the cache's size, wins a tie through its bonus");
    SortformerConfig config = compressionConfig(8, 1);
    config.strongBoostRate = 0;
    config.weakBoostRate = 0;
    Compression compression(config, {kSilent, speaking(0), speaking(0), speaking(0), speaking(0),
                                     speaking(0), kSilent, kSilent});
    compression.run(speaking(0));
    // Frame 8 takes the fourth slot ahead of the equal and earlier frames 4 and 5, even with both
    // boost rates at zero. The kept frames are still stored in time order.
    EXPECT_EQ(cacheSlots(compression.state), (std::vector<int>{1, 2, 3, 8, -1, -1, -1, -1}));
  }
}

// Runs `updates` chunks of the configuration's geometry in which speaker t mod 4 speaks.
struct Course {
  // Updates and moves are counted from 1, so 0 means it has not happened. `cacheBeforeCompression`
  // is the length the cache would have had without trimming.
  int firstMove = 0;  // update that first moved frames to the cache
  int movesAtCompression = 0;
  int cacheBeforeCompression = 0;
  std::vector<int> fifoLengths;
  std::vector<int> cacheLengths;
};

Course runCourse(const SortformerConfig& config, int updates) {
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  Course course;
  int moves = 0;
  const int L = config.chunkLeftContext, C = config.chunkLen, R = config.chunkRightContext;
  for (int update = 1; update <= updates; ++update) {
    const int cacheBefore = state.spkcacheLength;
    const int fifoBefore = state.fifoLength;
    std::vector<Frame> frames;
    for (int t = 0; t < cacheBefore + fifoBefore + L + C + R; ++t)
      frames.push_back(speaking(t % 4));
    updater.streamingUpdate(state, embeddings(L + C + R, 0), flatten(frames), L, R);
    // A move shows only as a changed cache length. Once the cache stays at its full length,
    // further moves are no longer counted here, so `moves` is meaningful up to the first
    // compression.
    if (state.spkcacheLength != cacheBefore) {
      ++moves;
      if (course.firstMove == 0) course.firstMove = update;
      // Frames present before the update plus the new core, minus those left: 36 + 6 - 11 = 31 at
      // the first move of the fast geometry.
      const int moved = fifoBefore + C - state.fifoLength;
      if (course.movesAtCompression == 0 && cacheBefore + moved > config.spkcacheLen) {
        course.movesAtCompression = moves;
        course.cacheBeforeCompression = cacheBefore + moved;
      }
    }
    course.fifoLengths.push_back(state.fifoLength);
    course.cacheLengths.push_back(state.spkcacheLength);
    // The cache must have no probabilities of its own until its first compression and must keep
    // them from then on.
    EXPECT_EQ(state.spkcachePreds.has_value(), course.movesAtCompression != 0);
  }
  return course;
}

TEST(SortformerStateUpdaterTests, FastGeometryFillsTheFifoThenTheCacheThenCompresses) {
  // With six core frames an update, the FIFO holds 36 after six updates and overflows at the
  // seventh. Six moves of 31 bring the cache to 186, and the seventh, at update 38, would make it
  // 217 and forces the compression, so 45 updates are enough to reach it.
  const Course course = runCourse(SortformerConfig::fastV2(), 45);
  EXPECT_EQ(course.firstMove, 7);
  EXPECT_EQ(course.fifoLengths[5], 36);
  EXPECT_EQ(course.fifoLengths[6], 11);
  EXPECT_EQ(course.cacheLengths[6], 31);
  EXPECT_EQ(course.movesAtCompression, 7);
  EXPECT_EQ(course.cacheBeforeCompression, 217);
  for (size_t i = 0; i < course.fifoLengths.size(); ++i) {
    EXPECT_LE(course.fifoLengths[i], 40);
    EXPECT_LE(course.cacheLengths[i], 188);
  }
  EXPECT_EQ(course.cacheLengths.back(), 188);
}

TEST(SortformerStateUpdaterTests, HighContextGeometryEmptiesTheFifoAndCompressesEveryChunk) {
  // The first move alone brings more frames than the cache holds, so the very first update already
  // compresses.
  const Course course = runCourse(SortformerConfig::highContextV2(), 3);
  EXPECT_EQ(course.firstMove, 1);
  EXPECT_EQ(course.movesAtCompression, 1);
  EXPECT_EQ(course.fifoLengths, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(course.cacheLengths, (std::vector<int>{188, 188, 188}));
}

TEST(SortformerStateUpdaterTests, SigmoidOfZeroIsOneHalf) {
  EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f}),
            std::vector<float>{0.5f});
  const std::vector<float> values =
      SortformerStateUpdater::applySigmoid(std::vector<float>{-2.0f, 3.0f});
  // The reference is computed in double precision, hence a tolerance; only the result for zero is
  // compared exactly.
  EXPECT_NEAR(values[0], 1 / (1 + std::exp(2.0)), 1e-7);
  EXPECT_NEAR(values[1], 1 / (1 + std::exp(-3.0)), 1e-7);
}

}  // namespace
}  // namespace sonarelle::testing
