/*
 * Pins down two steps: finding frame runs that have one speaker but no votes, and matching an
 * embedding to a centroid. Each table case of runs is checked through both the nested and the flat
 * form of the sums, so the two overloads cannot drift apart. Assignments are checked for
 * tie-breaking and for inputs that must yield no result.
 */
#include "Diarizer/Offline/Utils/ZeroVoteReembedder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

namespace ZeroVoteReembedder = sonarelle::ZeroVoteReembedder;
using ZeroVoteReembedder::FrameRun;
using Sums = std::vector<std::vector<double>>;

TEST(ZeroVoteReembedderTests, DetectRunsFindsUnclaimedSingleSpeakerRunsLongEnough) {
  struct Case {
    const char* name;
    std::vector<int> counts;
    Sums sums;
    double frameDuration;
    double minimum;
    std::vector<FrameRun> runs;
  };
  const Sums zeros5(5, std::vector<double>(2, 0.0));
  // Runs are half-open frame ranges. With 0.2 s frames, {0, 3} lasts 0.6 s and passes a 0.4 s
  // minimum, while {4, 5} lasts 0.2 s and is dropped.
  const std::vector<Case> cases = {
      {"two runs", {1, 1, 1, 0, 1}, zeros5, 0.2, 0.0, {{0, 3}, {4, 5}}},
      {"minimum keeps the long one", {1, 1, 1, 0, 1}, zeros5, 0.2, 0.4, {{0, 3}}},
      {"a vote ends a run", {1, 1, 1, 1, 1}, {{0, 0}, {0, 0}, {0, 0.3}, {0, 0}, {0, 0}}, 0.2, 0.0,
       {{0, 2}, {3, 5}}},
      {"a NaN is a vote", {1, 1}, {{0, NAN}, {0, 0}}, 0.2, 0.0, {{1, 2}}},
      {"two speakers end a run", {1, 2, 1}, Sums(3, std::vector<double>(2, 0.0)), 0.2, 0.0,
       {{0, 1}, {2, 3}}},
      {"an empty row has no votes", {1}, {{}}, 0.2, 0.0, {{0, 1}}},
      {"the shorter list bounds the scan", {1, 1, 1}, Sums(2, std::vector<double>(1, 0.0)), 0.2,
       0.0, {{0, 2}}},
      {"zero frame duration", {1, 1}, Sums(2, std::vector<double>(1, 0.0)), 0.0, 0.0, {}},
      {"NaN frame duration", {1, 1}, Sums(2, std::vector<double>(1, 0.0)), NAN, 0.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(c.counts, c.sums, c.frameDuration, c.minimum), c.runs);
    // Row-major sums give the same runs; short rows are padded with zeros, which do not vote.
    size_t width = 1;
    for (const auto& row : c.sums) width = std::max(width, row.size());
    // Width starts at 1, so a table of empty rows still becomes a valid one-column matrix.
    std::vector<double> flat(c.sums.size() * width, 0.0);
    for (size_t f = 0; f < c.sums.size(); ++f) {
      std::copy(c.sums[f].begin(), c.sums[f].end(), flat.begin() + static_cast<std::ptrdiff_t>(f * width));
    }
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(c.counts, flat, static_cast<int>(width), c.frameDuration, c.minimum),
              c.runs);
  }
}

TEST(ZeroVoteReembedderTests, AssignmentTakesTheFirstMostSimilarCentroid) {
  // The cosines are 0, 1 and 1. Centroid 2 is longer but no more similar, so the tie goes to the
  // lower index.
  const auto result = ZeroVoteReembedder::assignment({1, 0}, {{0, 1}, {1, 0}, {2, 0}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->clusterIndex, 1);
  EXPECT_EQ(result->similarities, std::vector<double>({0, 1, 1}));
}

TEST(ZeroVoteReembedderTests, AssignmentRefusesWhatCannotBeCompared) {
  struct Case {
    const char* name;
    std::vector<double> embedding;
    std::vector<std::vector<double>> centroids;
  };
  // One unusable centroid refuses the whole assignment, even when another one matches the
  // embedding exactly.
  const std::vector<Case> cases = {
      {"zero centroid", {1, 0}, {{1, 0}, {0, 0}}},
      {"zero embedding", {0, 0}, {{1, 0}}},
      {"length mismatch", {1, 0}, {{1, 0}, {1, 0, 0}}},
      {"infinite value", {INFINITY, 0}, {{1, 0}}},
      {"empty embedding", {}, {{1, 0}}},
      {"no centroids", {1, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZeroVoteReembedder::assignment(c.embedding, c.centroids).has_value());
  }
}

}  // namespace
