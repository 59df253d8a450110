#include "Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace ConstrainedClusterAssignment = sonarelle::ConstrainedClusterAssignment;

TEST(ConstrainedClusterAssignmentTests, SpeakersOfOneWindowGetDistinctClusters) {
  // Rows 0 and 1 share window 4 and both prefer centroid 0; row 0 prefers it more strongly.
  // Row 2 lies in another window and may take centroid 0 as well.
  const std::vector<std::vector<double>> scores = {{0.9, 0.1}, {0.8, 0.6}, {0.9, 0.2}};
  EXPECT_EQ(ConstrainedClusterAssignment::assign(scores, {4, 4, 7}), std::vector<int>({0, 1, 0}));
}

TEST(ConstrainedClusterAssignmentTests, SpeakersBeyondTheCentroidCountGetNoCluster) {
  const std::vector<std::vector<double>> scores = {{0.9, 0.1}, {0.2, 0.8}, {0.5, 0.4}};
  EXPECT_EQ(ConstrainedClusterAssignment::assign(scores, {0, 0, 0}), std::vector<int>({0, 1, -2}));
  EXPECT_TRUE(ConstrainedClusterAssignment::assign({}, {}).empty());
}

}  // namespace
