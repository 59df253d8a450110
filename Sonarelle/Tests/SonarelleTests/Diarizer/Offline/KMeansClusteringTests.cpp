/*
 * Checks seeded k-means, the resolving of speaker-count bounds and the re-clustering that enforces
 * those bounds on a VBx result. The k-means tests run a second implementation written out here,
 * which must consume random draws in the same order as the tested one, since one extra or missing
 * draw changes every later choice. The constraint tests build VBx results by hand and judge both
 * the returned clustering and the logged messages. Inputs are fixed or come from fixed seeds, so a
 * failure can be repeated.
 */
#include "Diarizer/Offline/Clustering/KMeansClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "Diarizer/Offline/Clustering/VBxClustering.h"
#include "LogRecords.h"
#include "Logging/LogCapture.h"

namespace {

namespace KMeans = sonarelle::KMeansClustering;
using platform::LogCapture;
using platform::OSLogType;
using sonarelle::SpeakerCountConstraints;
using sonarelle::VBxClustering;
using sonarelle::VBxOutput;
using sonarelle::testing::wasLogged;
using Embeddings = std::vector<std::vector<double>>;
using Labels = std::vector<int>;

// The generator written out independently: 64-bit products from 32-bit halves.
struct ReferenceGenerator {
  // Advances by one step per raw draw, so comparing the final state with the tested generator's
  // also reveals a different number of rejected draws.
  std::uint64_t state;

  std::uint64_t next() {
    // Unsigned arithmetic wraps modulo 2^64, which is part of the generator's definition.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  }

  // (high, low) 64-bit halves of a × b.
  static void multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& high,
                       std::uint64_t& low) {
    const std::uint64_t aLow = a & 0xffffffff, aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xffffffff, bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t lowHigh = aLow * bHigh;
    const std::uint64_t highLow = aHigh * bLow;
    // Adds three values below 2^32, so the sum cannot overflow 64 bits, and what exceeds 32 bits
    // is the carry into high. For a = 2^63 and b = 3, highLow is 3 × 2^31, middle is 2^31, low
    // becomes 2^63 and high becomes 1, which is 1.5 × 2^64.
    const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xffffffff) + (highLow & 0xffffffff);
    low = (middle << 32) | (lowLow & 0xffffffff);
    high = aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
  }

  // Scales a 64-bit draw to [0, bound) by taking the high half of draw × bound, and redraws where
  // that would favour some values. The bound must not be zero, since it is used as a divisor.
  std::uint64_t below(std::uint64_t bound) {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    multiply(next(), bound, high, low);
    // The threshold is always smaller than bound, so a low half of at least bound can be accepted
    // without computing the remainder.
    if (low < bound) {
      // ~bound + 1 is 2^64 - bound, so the remainder equals 2^64 mod bound. Bound 3 gives 1 and
      // rejects only a low half of 0; a power of two gives 0 and rejects nothing.
      const std::uint64_t threshold = (~bound + 1) % bound;
      while (low < threshold) multiply(next(), bound, high, low);
    }
    return high;
  }
};

TEST(KMeansClusteringTests, GeneratorDrawsMatchTheReferenceArithmetic) {
  KMeans::SeededRNG zero(std::nullopt);
  // A missing seed starts the state at 0, so the first draw is just the increment.
  EXPECT_EQ(zero.next(), 1442695040888963407ULL);

  std::mt19937_64 seeds(5);
  // Small bounds hardly ever reject a draw, so the large ones are there to exercise the redraw
  // loop: 2^63 + 1 has threshold 2^63 - 1 and rejects nearly half of all draws, and the last bound
  // rejects about a third.
  const std::uint64_t bounds[] = {1,  2,         3,           7,
                                  10, 1000,      (1ULL << 63) + 1,
                                  std::numeric_limits<std::uint64_t>::max(),
                                  0xAAAAAAAAAAAAAAABULL};
  for (int trial = 0; trial < 50; ++trial) {
    const std::uint64_t seed = seeds();
    for (std::uint64_t bound : bounds) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", bound " << bound);
      KMeans::SeededRNG generator(seed);
      ReferenceGenerator reference{seed};
      for (int draw = 0; draw < 20; ++draw) {
        const std::uint64_t value = generator.next(bound);
        ASSERT_EQ(value, reference.below(bound));
        ASSERT_LT(value, bound);
      }
      EXPECT_EQ(generator.state, reference.state);
    }
  }
}

// An independent k-means with the same random choices, counting its reseeding draws.
KMeans::Result referenceKMeans(const Embeddings& embeddings, size_t k, int maxIterations,
                               std::uint64_t seed, int& reseeds) {
  // Needs at least one embedding, since the dimension is read from the first, and k no larger than
  // n, since the initial centroids are the first k entries of a permutation.
  const size_t n = embeddings.size();
  const size_t dimension = embeddings[0].size();
  Embeddings unit = embeddings;
  for (auto& embedding : unit) {
    double squares = 0;
    for (double value : embedding) squares += value * value;
    // A vector of almost no length stays as it is, which avoids dividing by zero; {0, 2} becomes
    // {0, 1}.
    if (std::sqrt(squares) > 1e-10) {
      for (double& value : embedding) value /= std::sqrt(squares);
    }
  }
  ReferenceGenerator generator{seed};
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // A forward Fisher–Yates shuffle that makes n - 1 draws. For n = 5 the bounds are 5, 4, 3 and 2,
  // and both the bounds and their order must agree with the tested code.
  for (size_t i = 0; i + 1 < n; ++i) std::swap(order[i], order[i + generator.below(n - i)]);
  Embeddings centroids;
  // The chosen indices are distinct, but the vectors behind them can be equal when the input has
  // duplicates.
  for (size_t c = 0; c < k; ++c) centroids.push_back(unit[order[c]]);

  // Starting from all zeros means that a first pass assigning everything to cluster 0 already
  // counts as converged. With k = 1 the centroid therefore stays the drawn embedding and never
  // becomes the mean.
  Labels previous(n, 0);
  for (int iteration = 1;; ++iteration) {
    Labels labels(n, 0);
    for (size_t i = 0; i < n; ++i) {
      double best = std::numeric_limits<double>::max();
      for (size_t c = 0; c < k; ++c) {
        double distance = 0;
        for (size_t d = 0; d < dimension; ++d) {
          distance += (unit[i][d] - centroids[c][d]) * (unit[i][d] - centroids[c][d]);
        }
        // The strict comparison gives a tie to the lowest index, so of two equal centroids the
        // later one receives no members.
        if (distance < best) {
          best = distance;
          labels[i] = static_cast<int>(c);
        }
      }
    }
    // Compared before the update, so on convergence the returned centroids are the ones these
    // labels were assigned from.
    if (labels == previous) return {labels, centroids};
    for (size_t c = 0; c < k; ++c) {
      std::vector<double> sum(dimension, 0.0);
      size_t members = 0;
      for (size_t i = 0; i < n; ++i) {
        if (labels[i] != static_cast<int>(c)) continue;
        for (size_t d = 0; d < dimension; ++d) sum[d] += unit[i][d];
        ++members;
      }
      if (members == 0) {
        // Reseeding draws from the same generator as the shuffle, in cluster order, so each empty
        // cluster shifts all later draws.
        centroids[c] = unit[generator.below(n)];
        ++reseeds;
        continue;
      }
      // The mean is not scaled back to unit length, so centroids usually lie inside the unit
      // sphere.
      for (double& value : sum) value *= 1.0 / static_cast<double>(members);
      centroids[c] = sum;
    }
    // Checked after the update, so a run stopped here returns centroids one step newer than its
    // labels. maxIterations must be at least 1: the count starts at 1, and a limit of 0 would
    // never be met.
    if (iteration == maxIterations) return {labels, centroids};
    previous = labels;
  }
}

// Labels must agree exactly, while centroids may differ by rounding, because the two
// implementations need not add in the same order.
void expectSameResult(const KMeans::Result& actual, const KMeans::Result& expected) {
  EXPECT_EQ(actual.clusters, expected.clusters);
  ASSERT_EQ(actual.centroids.size(), expected.centroids.size());
  for (size_t c = 0; c < expected.centroids.size(); ++c) {
    ASSERT_EQ(actual.centroids[c].size(), expected.centroids[c].size());
    for (size_t d = 0; d < expected.centroids[c].size(); ++d) {
      EXPECT_NEAR(actual.centroids[c][d], expected.centroids[c][d], 1e-12);
    }
  }
}

TEST(KMeansClusteringTests, MatchesTheReferenceIncludingEmptyClusterReseeding) {
  // Duplicates make empty clusters: two identical initial centroids leave the later one empty.
  const Embeddings duplicates = {{1, 0}, {1, 0}, {1, 0}, {0, 2}, {0.6, 0.8}};
  // If the shuffle picks {1, 0} twice and then {0, 2}, the three copies of {1, 0} go to cluster 0.
  // {0.6, 0.8} goes to cluster 2, at squared distance 0.4 against 0.8, and cluster 1 stays empty
  // and is reseeded.
  int seedsWithReseeding = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    int reseeds = 0;
    const KMeans::Result expected = referenceKMeans(duplicates, 3, 100, seed, reseeds);
    expectSameResult(KMeans::clusterWithCentroids(duplicates, 3, 100, seed), expected);
    seedsWithReseeding += reseeds > 0;
  }
  // Without this check the comparison could pass while the empty-cluster branch was never entered.
  EXPECT_GT(seedsWithReseeding, 0) << "the fixture never reseeded";

  std::mt19937_64 generator(9);
  // The values this distribution yields may differ between standard libraries, which does no harm,
  // as both implementations receive the same data.
  std::normal_distribution<double> normal;
  Embeddings spread(30, std::vector<double>(6));
  for (auto& embedding : spread) {
    for (double& value : embedding) value = normal(generator);
  }
  // Limits 1 and 2 test stopping at the iteration limit, and 100 leaves room to converge.
  for (int maxIterations : {1, 2, 100}) {
    SCOPED_TRACE(::testing::Message() << maxIterations << " iterations");
    int reseeds = 0;
    expectSameResult(KMeans::clusterWithCentroids(spread, 4, maxIterations, 3),
                     referenceKMeans(spread, 4, maxIterations, 3, reseeds));
  }
}

TEST(KMeansClusteringTests, RunsAreRepeatableAndSmallInputsShortCut) {
  const Embeddings embeddings = {{1, 0.1}, {0.9, 0.2}, {-1, 0.3}, {-0.8, -0.1}, {0.1, 1}};
  const KMeans::Result first = KMeans::clusterWithCentroids(embeddings, 2, 100, 4);
  const KMeans::Result second = KMeans::clusterWithCentroids(embeddings, 2, 100, 4);
  EXPECT_EQ(first.clusters, second.clusters);
  EXPECT_EQ(first.centroids, second.centroids);
  const KMeans::Result seedZero = KMeans::clusterWithCentroids(embeddings, 2, 100, 0);
  const KMeans::Result noSeed = KMeans::clusterWithCentroids(embeddings, 2, 100, std::nullopt);
  EXPECT_EQ(seedZero.clusters, noSeed.clusters);
  EXPECT_EQ(seedZero.centroids, noSeed.centroids);

  const Embeddings three = {{3, 4}, {0, 2}, {1, 1}};
  const KMeans::Result own = KMeans::clusterWithCentroids(three, 3, 100, 1);
  EXPECT_EQ(own.clusters, (Labels{0, 1, 2}));
  // With as many clusters as embeddings, the inputs come back as centroids: {3, 4} stays {3, 4}
  // and does not become {0.6, 0.8}.
  EXPECT_EQ(own.centroids, three);  // unnormalised

  EXPECT_TRUE(KMeans::clusterWithCentroids({}, 2, 100, 1).clusters.empty());
  // Embeddings of dimension zero still get one label each, but there are no centroids.
  const KMeans::Result empty = KMeans::clusterWithCentroids({{}, {}}, 2, 100, 1);
  EXPECT_EQ(empty.clusters, (Labels{0, 0}));
  EXPECT_TRUE(empty.centroids.empty());
  EXPECT_EQ(KMeans::clusterWithCentroids(three, 0, 100, 1).clusters, (Labels{0, 0, 0}));
  // With no iterations the initial centroids are picked but nothing is assigned to them, so both
  // exist and every label stays 0.
  const KMeans::Result noIterations = KMeans::clusterWithCentroids(three, 2, 0, 1);
  EXPECT_EQ(noIterations.clusters, (Labels{0, 0, 0}));
  EXPECT_EQ(noIterations.centroids.size(), 2u);
}

TEST(KMeansClusteringTests, ResolveBoundsTheSpeakerCount) {
  LogCapture capture;
  // This setting outlives the test, so it is switched back on once the cases have run.
  sonarelle::AppLogger::setMirrorsToConsole(false);
  struct Case {
    const char* name;
    int numEmbeddings;
    std::optional<int> numSpeakers, minSpeakers, maxSpeakers;
    SpeakerCountConstraints expected;
  };
  // Expected values read as count, minimum, maximum. Unset bounds become 1 and the number of
  // embeddings, a count of 8 for 5 embeddings is cut to 5, and no bound falls below 1. When both
  // bounds meet, the count is filled in too: minimum 4 with maximum 2 gives {2, 2, 2}.
  const Case cases[] = {
      {"no bounds", 5, std::nullopt, std::nullopt, std::nullopt, {std::nullopt, 1, 5}},
      {"exact count", 5, 3, std::nullopt, std::nullopt, {3, 3, 3}},
      {"exact count above the embeddings", 5, 8, std::nullopt, std::nullopt, {5, 5, 5}},
      {"minimum above maximum", 6, std::nullopt, 4, 2, {2, 2, 2}},
      {"maximum 0", 5, std::nullopt, std::nullopt, 0, {1, 1, 1}},
      {"range", 10, std::nullopt, 2, 4, {std::nullopt, 2, 4}},
      {"no embeddings", 0, std::nullopt, std::nullopt, std::nullopt, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpeakerCountConstraints::resolve(c.numEmbeddings, c.numSpeakers, c.minSpeakers,
                                               c.maxSpeakers),
              c.expected);
  }
  sonarelle::AppLogger::setMirrorsToConsole(true);
  EXPECT_TRUE(wasLogged(capture, "SpeakerCountConstraints", OSLogType::error,
                        "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2"));
  EXPECT_TRUE(wasLogged(capture, "SpeakerCountConstraints", OSLogType::debug,
                        "Resolved constraints: numSpeakers=2, min=2, max=2"));
}

// A VBx result with the given responsibilities and weights.
VBxOutput vbxOutput(std::vector<std::vector<double>> gamma, std::vector<double> pi) {
  VBxOutput output;
  // Read before pi is moved from below, after which its size could no longer be relied on.
  output.numClusters = static_cast<int>(pi.size());
  output.gamma = std::move(gamma);
  output.pi = std::move(pi);
  // The labels are all 0 whatever gamma says, so a test can tell labels that were kept from labels
  // that were recomputed.
  output.hardClusters = {Labels(output.gamma.size(), 0)};
  output.elbos = {-3.0, -2.0};
  return output;
}

Embeddings twoGroups(size_t count) {
  Embeddings embeddings;
  for (size_t i = 0; i < count; ++i) {
    // A jitter that grows with i keeps the rows distinct: row 2 is {1, 0.02, 0} and row 3 is
    // {0.03, 1, 0.5}.
    const double jitter = 0.01 * static_cast<double>(i);
    embeddings.push_back(i % 2 == 0 ? std::vector<double>{1, jitter, 0}
                                    : std::vector<double>{jitter, 1, 0.5});
  }
  return embeddings;
}

TEST(KMeansClusteringTests, ConstraintsReclusterToTheNearestBoundWithTheBestSeed) {
  LogCapture capture;
  const Embeddings embeddings = twoGroups(10);
  // All ten rows belong to one cluster, one fewer than the minimum of 2 set below.
  const VBxOutput one = vbxOutput(std::vector<std::vector<double>>(10, {1.0}), {1.0});
  const SpeakerCountConstraints bounds{std::nullopt, 2, 4};

  const VBxOutput adjusted = VBxClustering::applyConstraints(one, embeddings, bounds);
  EXPECT_TRUE(adjusted.wasAdjusted);
  EXPECT_EQ(adjusted.originalClusterCount, 1);
  EXPECT_EQ(adjusted.numClusters, 2);
  // Only the labels, centroids and counts are replaced. The responsibilities, weights and bound
  // history still describe the original single cluster, so after an adjustment pi.size() need not
  // equal numClusters.
  EXPECT_EQ(adjusted.gamma, one.gamma);
  EXPECT_EQ(adjusted.pi, one.pi);
  EXPECT_EQ(adjusted.elbos, one.elbos);
  EXPECT_TRUE(wasLogged(capture, "OfflineVBx", OSLogType::info,
                        "Speaker count 1 outside bounds [2, 4]; re-clustering to 2"));

  // The kept run is the seed of least inertia, the lowest seed on ties.
  const Embeddings unit = KMeans::normalizeEmbeddings(embeddings);
  double bestInertia = std::numeric_limits<double>::max();
  KMeans::Result best;
  // Repeats the search with seeds 0 to 9, two clusters and 100 iterations; these values must match
  // those used by applyConstraints, or the exact comparisons below can fail.
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    KMeans::Result run = KMeans::clusterWithCentroids(embeddings, 2, 100, seed);
    double inertia = 0;
    for (size_t i = 0; i < unit.size(); ++i) {
      // Distances are taken from the normalised embeddings, because the centroids are means of
      // those and not of the raw input.
      inertia += KMeans::squaredDistance(unit[i], run.centroids[run.clusters[i]]);
    }
    if (inertia < bestInertia) {
      bestInertia = inertia;
      best = run;
    }
  }
  ASSERT_EQ(adjusted.hardClusters.size(), 1u);
  EXPECT_EQ(adjusted.hardClusters[0], best.clusters);
  EXPECT_EQ(adjusted.centroids, best.centroids);
}

TEST(KMeansClusteringTests, ConstraintsJudgeAssignedThenActiveCounts) {
  const Embeddings embeddings = twoGroups(10);
  const SpeakerCountConstraints bounds{std::nullopt, 2, 4};
  // Three clusters win rows and three weights are active: inside the bounds.
  std::vector<std::vector<double>> gamma;
  for (size_t i = 0; i < 10; ++i) {
    std::vector<double> row(5, 0.0);
    // Rows cycle through clusters 0, 1 and 2, which win 4, 3 and 3 rows; columns 3 and 4 win none.
    row[i % 3] = 1.0;
    gamma.push_back(row);
  }
  const VBxOutput inside = vbxOutput(gamma, {0.4, 0.3, 0.3, 0, 0});
  const VBxOutput unchanged = VBxClustering::applyConstraints(inside, embeddings, bounds);
  EXPECT_FALSE(unchanged.wasAdjusted);
  EXPECT_EQ(unchanged.hardClusters, inside.hardClusters);
  // Without constraints the result passes through, so numClusters remains the 5 taken from pi
  // although two weights are zero.
  EXPECT_EQ(VBxClustering::applyConstraints(inside, embeddings, std::nullopt).numClusters, 5);

  // Three assigned lie inside, so the five active weights are judged and exceed the maximum.
  const VBxOutput fiveActive = vbxOutput(gamma, {0.3, 0.3, 0.2, 0.1, 0.1});
  const VBxOutput reduced = VBxClustering::applyConstraints(fiveActive, embeddings, bounds);
  EXPECT_TRUE(reduced.wasAdjusted);
  // The original count reported is the five active weights, not the three clusters that win rows,
  // and the nearest bound to 5 is the maximum of 4.
  EXPECT_EQ(reduced.originalClusterCount, 5);
  EXPECT_EQ(reduced.numClusters, 4);
  EXPECT_EQ(reduced.centroids.size(), 4u);

  // A target of at least the embedding count gives every embedding its own cluster.
  const VBxOutput few = VBxClustering::applyConstraints(
      vbxOutput({{1.0}, {1.0}}, {1.0}), {{1, 0}, {0, 1}}, SpeakerCountConstraints{2, 2, 2});
  // One cluster is assigned but exactly two are required, and two embeddings are all there are, so
  // each becomes its own cluster.
  EXPECT_EQ(few.hardClusters[0], (Labels{0, 1}));
  EXPECT_EQ(few.numClusters, 2);
}

}  // namespace
