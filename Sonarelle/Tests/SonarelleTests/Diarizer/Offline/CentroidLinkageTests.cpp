/*
 * Checks fastcluster_compute_centroid_linkage, which writes one row per merge: two ids, the
 * centroid distance and the merged size. Larger inputs are compared row by row with
 * naiveCentroidLinkage, and small ones with rows worked out by hand for ties, inversions and
 * duplicates. The last two tests cover the status codes and expect the output buffer to keep its
 * prefilled value where nothing should be written.
 */
#include "FastClusterWrapper/FastClusterWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "CentroidLinkageReference.h"

namespace {

using sonarelle::testing::naiveCentroidLinkage;
using sonarelle::testing::seededPoints;

// Ids, distances and sizes are never negative, so this value cannot be mistaken for a written
// result.
constexpr double kUntouched = -7.0;

// The capacity is counted in doubles, not rows, and comes from the vector's size, so callers must
// size merges beforehand.
int32_t link(const std::vector<double>& points, uint64_t count, uint64_t dimension,
             std::vector<double>& merges) {
  return fastcluster_compute_centroid_linkage(points.data(), count, dimension, merges.data(),
                                              merges.size());
}

TEST(CentroidLinkageTests, MatchesTheNaiveMergeLoopOnPointsInGeneralPosition) {
  struct Case {
    size_t count;
    size_t dimension;
    unsigned seed;
  };
  // Counts around the kernels' batch sizes and tiles, dimensions with and without a remainder
  // of four.
  const Case cases[] = {{2, 3, 1},   {3, 1, 2},   {9, 5, 3},   {17, 4, 4},  {40, 7, 5},
                        {65, 16, 6}, {70, 3, 7},  {130, 10, 8}, {200, 33, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " points of " << c.dimension);
    const std::vector<double> points = seededPoints(c.count, c.dimension, c.seed);
    // N points give N − 1 merges of four doubles each, so 2 points need 4 values and 200 need 796.
    std::vector<double> merges(4 * (c.count - 1), kUntouched);
    ASSERT_EQ(link(points, c.count, c.dimension, merges), FASTCLUSTER_OK);
    const std::vector<double> expected = naiveCentroidLinkage(points, c.count, c.dimension);
    for (size_t row = 0; row + 1 < c.count; ++row) {
      SCOPED_TRACE(::testing::Message() << "merge " << row);
      EXPECT_EQ(merges[4 * row], expected[4 * row]);
      EXPECT_EQ(merges[4 * row + 1], expected[4 * row + 1]);
      // Distances get a relative tolerance because the two routines may round differently. Ids and
      // sizes are whole numbers that a double holds exactly, so they must be equal.
      EXPECT_NEAR(merges[4 * row + 2], expected[4 * row + 2], 1e-12 * expected[4 * row + 2]);
      EXPECT_EQ(merges[4 * row + 3], expected[4 * row + 3]);
    }
  }
}

TEST(CentroidLinkageTests, MatchesTheNaiveMergeLoopWithPairsAcrossEveryBoundary) {
  // Tight pairs (1, 2), (3, 4), … far apart: each pair's upper point finds its partner right
  // below it, so the pairs (7, 8), (63, 64), (127, 128) straddle the boundaries of the kernels'
  // lanes and tiles, and a partner missed there changes the merges.
  const size_t count = 200;
  // Point 0 stands alone at the origin, which makes every pair start at an odd index.
  std::vector<double> points = {0, 0, 0};
  for (size_t i = 1; i < count; ++i) {
    const double pair = static_cast<double>((i - 1) / 2);
    // The gap grows with the pair number, so no two pairs tie and the merge order is fixed. Points
    // 7 and 8 are pair 3, at x = 35 and 35.103. Point 199 is left without a partner.
    const double offset = i % 2 == 1 ? 0.0 : 0.1 + 0.001 * pair;
    // Both points of a pair share the sine term, so it shifts the pair sideways without changing
    // the gap inside it.
    points.insert(points.end(), {10 * pair + 5 + offset, 0.01 * std::sin(pair), 0.0});
  }
  std::vector<double> merges(4 * (count - 1), kUntouched);
  ASSERT_EQ(link(points, count, 3, merges), FASTCLUSTER_OK);
  const std::vector<double> expected = naiveCentroidLinkage(points, count, 3);
  for (size_t row = 0; row + 1 < count; ++row) {
    SCOPED_TRACE(::testing::Message() << "merge " << row);
    EXPECT_EQ(merges[4 * row], expected[4 * row]);
    EXPECT_EQ(merges[4 * row + 1], expected[4 * row + 1]);
    EXPECT_NEAR(merges[4 * row + 2], expected[4 * row + 2], 1e-12 * expected[4 * row + 2]);
  }
}

TEST(CentroidLinkageTests, EqualDistancesGoToTheLowestId) {
  struct Case {
    const char* name;
    std::vector<double> points;  // two-dimensional
    std::vector<double> firstTwoRows;
  };
  // In the first case points 0 and 2 merge into cluster 3 at (−0.5, 0.25), which is √(1.5² +
  // 0.25²) = √2.3125 from point 1. In the second, cluster 4 lies at (0, 5.1), about 5.92 from
  // points 0 and 1, which are 6 apart; the tie goes to point 0.
  const Case cases[] = {
      // Point 2 lies as far from 0 as from 1.
      {"initial candidates",
       {-1, 0, 1, 0, 0, 0.5},
       {0, 2, std::sqrt(1.25), 2, 1, 3, std::sqrt(2.3125), 3}},
      // The centroid of 2 and 3 lies as far from 0 as from 1.
      {"new cluster candidates",
       {-3, 0, 3, 0, 0, 5, 0, 5.2},
       {2, 3, 0.2, 2, 0, 4, std::sqrt(9 + 5.1 * 5.1), 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = c.points.size() / 2;
    std::vector<double> merges(4 * (count - 1), kUntouched);
    ASSERT_EQ(link(c.points, count, 2, merges), FASTCLUSTER_OK);
    for (size_t i = 0; i < 8; ++i) {
      // Column 2 of each row is the distance, the only one that involves rounding.
      if (i % 4 == 2) {
        EXPECT_NEAR(merges[i], c.firstTwoRows[i], 1e-12);
      } else {
        EXPECT_EQ(merges[i], c.firstTwoRows[i]) << "column " << i % 4;
      }
    }
  }
}

TEST(CentroidLinkageTests, KeepsInversionsInMergeOrder) {
  // After A and B merge at 1, C lies 0.9 from their centroid: the later merge is lower.
  const std::vector<double> points = {0, 0, 1, 0, 0.5, 0.9};
  // C is √(0.25 + 0.81) ≈ 1.03 from both A and B, so A and B merge first. The rows must stay in
  // merge order, 1.0 then 0.9, because the second refers to cluster 3 made by the first.
  std::vector<double> merges(8, kUntouched);
  ASSERT_EQ(link(points, 3, 2, merges), FASTCLUSTER_OK);
  EXPECT_EQ(merges[0], 0);
  EXPECT_EQ(merges[1], 1);
  EXPECT_DOUBLE_EQ(merges[2], 1.0);
  EXPECT_EQ(merges[3], 2);
  EXPECT_EQ(merges[4], 2);
  EXPECT_EQ(merges[5], 3);
  EXPECT_DOUBLE_EQ(merges[6], 0.9);
  EXPECT_EQ(merges[7], 3);
}

TEST(CentroidLinkageTests, IdenticalPointsMergeAtZeroSmallerIdFirst) {
  const std::vector<double> points = {5, 5, 1, 1, 1, 1};
  std::vector<double> merges(8, kUntouched);
  ASSERT_EQ(link(points, 3, 2, merges), FASTCLUSTER_OK);
  EXPECT_EQ((std::vector<double>(merges.begin(), merges.begin() + 4)),
            (std::vector<double>{1, 2, 0, 2}));
  // The duplicates became cluster 3, which then joins point 0 for a total size of 3.
  EXPECT_EQ(merges[5], 3);
  EXPECT_EQ(merges[7], 3);
}

TEST(CentroidLinkageTests, StatusCodesLeaveTheMergesUntouched) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> points = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<double> withNaN = {0, 1, nan, 3, 4, 5};
  std::vector<double> merges(12, kUntouched);
  // One more than the largest signed 32-bit integer.
  const uint64_t tooMany = uint64_t{1} << 31;
  struct Case {
    const char* name;
    const double* data;
    uint64_t count;
    uint64_t dimension;
    double* merges;
    uint64_t capacity;
    int32_t status;
  };
  // Several rows also fix the order of the checks: null data is refused even with no points, and
  // no points succeed even with dimension 0. Four points need 4 · 3 = 12 values, so 11 is one too
  // few. The NaN row has its full capacity of 8, so only the coordinate can make it fail.
  const Case cases[] = {
      {"null data", nullptr, 2, 2, merges.data(), 12, FASTCLUSTER_INVALID_ARGUMENT},
      {"null merges", points.data(), 2, 2, nullptr, 12, FASTCLUSTER_INVALID_ARGUMENT},
      {"null before no points", nullptr, 0, 2, merges.data(), 12, FASTCLUSTER_INVALID_ARGUMENT},
      {"no points", points.data(), 0, 0, merges.data(), 0, FASTCLUSTER_OK},
      {"dimension 0", points.data(), 2, 0, merges.data(), 12, FASTCLUSTER_INVALID_ARGUMENT},
      {"2^31 points", points.data(), tooMany, 1, merges.data(), 12, FASTCLUSTER_TOO_LARGE},
      {"2^31 dimensions", points.data(), 2, tooMany, merges.data(), 12, FASTCLUSTER_TOO_LARGE},
      {"capacity 4N − 5", points.data(), 4, 2, merges.data(), 11,
       FASTCLUSTER_CAPACITY_TOO_SMALL},
      {"one point", points.data(), 1, 2, merges.data(), 0, FASTCLUSTER_OK},
      {"a NaN coordinate", withNaN.data(), 3, 2, merges.data(), 8, FASTCLUSTER_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one buffer, so it is reset before each call. Filling in place keeps the
    // pointers stored in the cases valid.
    std::fill(merges.begin(), merges.end(), kUntouched);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(c.data, c.count, c.dimension, c.merges,
                                                   c.capacity),
              c.status);
    EXPECT_TRUE(std::all_of(merges.begin(), merges.end(),
                            [](double value) { return value == kUntouched; }));
  }
}

TEST(CentroidLinkageTests, AnUnallocatableCentroidTableReportsMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators abort on an impossible allocation";
#else
  // 2^25 points of 2^25 dimensions need 2^50 doubles of centroids; the routine asks for them
  // before it reads a point, so a small buffer stands in for the data.
  const std::vector<double> points(8, 0.0);
  std::vector<double> merges(8, kUntouched);
  const uint64_t count = uint64_t{1} << 25;
  // The count is below the 2^31 limit and the stated capacity is ample, so the call gets past
  // those checks to the allocation. The real buffer holds only 8 values, so the call has to fail
  // before writing any merges.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(points.data(), count, count, merges.data(),
                                                 4 * count),
            FASTCLUSTER_OUT_OF_MEMORY);
  EXPECT_EQ(merges[0], kUntouched);
#endif
}

}  // namespace
