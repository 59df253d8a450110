/*
 * Runs AHCClustering on small embedding sets and checks its labels and its error logs. The main
 * test builds an independent dendrogram with naiveCentroidLinkage, cuts it with referenceCut at a
 * range of thresholds and expects identical labels, numbering included. The remaining tests use
 * vectors few enough to work out by hand, for numbering, inversions, clamping, degenerate input
 * and linkage failure. Log expectations read the records that the fixture's capture holds.
 */
#include "Diarizer/Offline/Clustering/AHCClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "CentroidLinkageReference.h"
#include "LogRecords.h"
#include "Logging/LogCapture.h"

namespace {

using platform::LogCapture;
using platform::OSLogType;
using sonarelle::AHCClustering;
using sonarelle::testing::naiveCentroidLinkage;
using sonarelle::testing::wasLogged;
using Embeddings = std::vector<std::vector<double>>;
using Labels = std::vector<int>;

class AHCClusteringTests : public ::testing::Test {
 protected:
  // The switch is static on AppLogger and outlives the test, so TearDown has to turn it back on
  // for whatever runs next.
  void SetUp() override { sonarelle::AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  LogCapture capture_;
  AHCClustering ahc_;
};

// Labels numbered by first appearance.
Labels canonical(const Labels& labels) {
  std::map<int, int> numbers;
  Labels result;
  for (int label : labels) {
    // The size is read before the insertion, so a new label gets the next free number, while
    // emplace leaves a known label's number alone: {5, 2, 5} becomes {0, 1, 0}.
    result.push_back(numbers.emplace(label, static_cast<int>(numbers.size())).first->second);
  }
  return result;
}

// The reference cut: a cluster whose merge height is at most t keeps all its points together.
Labels referenceCut(const std::vector<double>& merges, size_t count, double t) {
  Labels labels(count, -1);
  int next = 0;
  // Gives one value to every point below a node, ignoring the heights of the merges inside it.
  std::function<void(size_t, int)> label = [&](size_t id, int value) {
    if (id < count) {
      labels[id] = value;
      return;
    }
    // Ids below count are points, and id count + r is the cluster made by row r. With 60 points,
    // id 60 starts at merges[0].
    const double* row = &merges[4 * (id - count)];
    label(static_cast<size_t>(row[0]), value);
    label(static_cast<size_t>(row[1]), value);
  };
  std::function<void(size_t)> cut = [&](size_t id) {
    if (id < count) {
      labels[id] = next++;
      return;
    }
    const double* row = &merges[4 * (id - count)];
    // The parent is tested before its children, so a low merge keeps its points together even when
    // a merge beneath it is higher than t.
    if (row[2] <= t) {
      label(id, next++);
      return;
    }
    cut(static_cast<size_t>(row[0]));
    cut(static_cast<size_t>(row[1]));
  };
  // The last of count − 1 merges has id 2 · count − 2, the root. The subtraction needs at least
  // one point; a single point is its own root, id 0.
  cut(2 * count - 2);
  return canonical(labels);
}

TEST_F(AHCClusteringTests, CutsMatchTheNaiveDendrogramAtSeveralThresholds) {
  // Four speaker directions with noise, so the cuts give several clusters.
  std::mt19937_64 generator(3);
  std::normal_distribution<double> normal;
  const size_t count = 60;
  const size_t dimension = 12;
  const std::vector<double> centres = sonarelle::testing::seededPoints(4, dimension, 21);
  Embeddings embeddings(count, std::vector<double>(dimension));
  std::vector<double> unit(count * dimension);
  for (size_t i = 0; i < count; ++i) {
    double squares = 0;
    for (size_t k = 0; k < dimension; ++k) {
      // Point i belongs to centre i % 4, so each direction gets 15 of the 60 points, interleaved.
      embeddings[i][k] = centres[(i % 4) * dimension + k] + 0.5 * normal(generator);
      squares += embeddings[i][k] * embeddings[i][k];
    }
    for (size_t k = 0; k < dimension; ++k) {
      // The reference gets unit vectors while the clustering gets the raw ones, so the labels
      // agree only if the clustering works on normalised embeddings too.
      unit[i * dimension + k] = embeddings[i][k] / std::sqrt(squares);
    }
  }
  const std::vector<double> merges = naiveCentroidLinkage(unit, count, dimension);
  for (double threshold : {0.0, 0.2, 0.4, 0.6, 0.8, 1.0, 1.3, 2.0}) {
    SCOPED_TRACE(::testing::Message() << "threshold " << threshold);
    const Labels expected = referenceCut(merges, count, threshold);
    EXPECT_EQ(ahc_.cluster(embeddings, threshold), expected);
  }
  EXPECT_EQ(ahc_.cluster(embeddings, 0.6).size(), count);
}

TEST_F(AHCClusteringTests, LabelsFollowFirstAppearance) {
  const std::vector<double> a = {1, 0, 0};
  const std::vector<double> aPrime = {0.99, 0.01, 0};
  const std::vector<double> b = {0, 1, 0};
  const std::vector<double> bPrime = {0.01, 0.99, 0};
  EXPECT_EQ(ahc_.cluster({a, aPrime, b, bPrime}, 0.6), (Labels{0, 0, 1, 1}));
  EXPECT_EQ(ahc_.cluster({a, b, aPrime, bPrime}, 0.6), (Labels{0, 1, 0, 1}));
  // Threshold 2 joins everything, since centroids of unit vectors lie in the unit ball and are at
  // most 2 apart.
  EXPECT_EQ(ahc_.cluster({b, a, bPrime, aPrime}, 2.0), (Labels{0, 0, 0, 0}));
}

TEST_F(AHCClusteringTests, AClusterWithinTheThresholdStaysWholeAfterAnInversion) {
  // Unit vectors: a and b merge at 1.0, c then joins their centroid at about 0.94.
  const double s = std::sqrt(3.0) / 2;
  const Embeddings embeddings = {{s, 0.5, 0}, {s, -0.5, 0}, {0.5, 0, s}};
  // The root at 0.94 is within 0.97, so the inner merge at 1.0 does not split a from b. At 0.9
  // both heights exceed the threshold and all three separate.
  EXPECT_EQ(ahc_.cluster(embeddings, 0.97), (Labels{0, 0, 0}));
  EXPECT_EQ(ahc_.cluster(embeddings, 0.9), (Labels{0, 1, 2}));
}

TEST_F(AHCClusteringTests, ThresholdsOutsideTheRangeAreClampedWithAWarning) {
  const Embeddings embeddings = {{1, 0}, {0, 1}, {-1, 0}, {1, 0}};
  EXPECT_EQ(ahc_.cluster(embeddings, 5.0), (Labels{0, 0, 0, 0}));
  EXPECT_TRUE(wasLogged(capture_, "OfflineAHC", OSLogType::error,
                        "Clustering threshold 5.0 outside [0, 2]; clamping"));
  // NaN counts as 0: only the identical vectors share a cluster.
  EXPECT_EQ(ahc_.cluster(embeddings, std::nan("")), (Labels{0, 1, 2, 0}));
  EXPECT_TRUE(wasLogged(capture_, "OfflineAHC", OSLogType::error,
                        "Clustering threshold is NaN; disabling AHC merging"));
  // Clamped to 0, the cut still joins vectors 0 and 3, which merge at height exactly 0.
  EXPECT_EQ(ahc_.cluster(embeddings, -1.0), (Labels{0, 1, 2, 0}));
  EXPECT_TRUE(wasLogged(capture_, "OfflineAHC", OSLogType::error,
                        "Clustering threshold -1.0 outside [0, 2]; clamping"));
}

TEST_F(AHCClusteringTests, SmallAndDegenerateInputs) {
  EXPECT_TRUE(ahc_.cluster({}, 0.6).empty());
  EXPECT_EQ(ahc_.cluster({{0.3, 0.4}}, 0.6), Labels{0});
  EXPECT_EQ(ahc_.cluster({{}, {1.0}, {2.0}}, 0.6), (Labels{0, 0, 0}));
  // A zero embedding stays a zero row, at distance 1 from a unit vector.
  EXPECT_EQ(ahc_.cluster({{0, 0}, {2, 0}}, 1.0), (Labels{0, 0}));
  // Just below the distance of 1 the two separate, so the cut includes a height equal to the
  // threshold.
  EXPECT_EQ(ahc_.cluster({{0, 0}, {2, 0}}, 0.999), (Labels{0, 1}));
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(AHCClusteringTests, ALinkageFailureLeavesEveryEmbeddingAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Vectors 0 and 2 are identical and the threshold is the maximum, so separate labels can only
  // come from the fallback after the failure.
  EXPECT_EQ(ahc_.cluster({{1, 0}, {nan, 1}, {1, 0}}, 2.0), (Labels{0, 1, 2}));
  EXPECT_TRUE(wasLogged(capture_, "OfflineAHC", OSLogType::error,
                        "fastcluster failed with status 5"));
}

}  // namespace
