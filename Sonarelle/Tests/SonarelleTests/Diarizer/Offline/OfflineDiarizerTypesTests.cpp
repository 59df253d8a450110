/*
 * Checks how VBxOutput counts clusters, by weight and by which cluster wins each row, and how
 * PreparedDiarization derives its counts from the data it holds.
 */
#include "Diarizer/Offline/Core/OfflineDiarizerTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Diarizer/Offline/Core/VBxOutput.h"

namespace {

using sonarelle::PreparedDiarization;
using sonarelle::VBxOutput;

VBxOutput outputWith(std::vector<std::vector<double>> gamma, std::vector<double> pi,
                     int numClusters) {
  VBxOutput output;
  output.gamma = std::move(gamma);
  output.pi = std::move(pi);
  output.numClusters = numClusters;
  return output;
}

TEST(OfflineDiarizerTypesTests, ClusterCountsFromWeightsAndResponsibilities) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    VBxOutput output;
    int active;
    int assigned;
  };
  // Active clusters have a weight above 1e-7, so 1e-7 itself is left out and 2e-7 counts. Assigned
  // clusters are the distinct row winners: {0.2, 0.8} and {0.1, 0.9} both pick cluster 1, giving
  // 1. A leading NaN is not beaten, as nothing compares greater than it, so cluster 0 wins. When
  // every row is empty, the active count is returned.
  const Case cases[] = {
      {"exactly epsilon is inactive", outputWith({}, {0.5, 1e-7, 2e-7}, 3), 2, 2},
      {"NaN weights are inactive", outputWith({}, {nan, 0.9}, 2), 1, 1},
      {"no weights: the cluster count", outputWith({}, {}, 4), 4, 4},
      {"ties keep the earliest cluster",
       outputWith({{0.2, 0.8}, {0.5, 0.5}, {0.9, 0.1}}, {0.5, 0.5}, 2), 2, 2},
      {"only cluster 1 wins", outputWith({{0.2, 0.8}, {0.1, 0.9}}, {0.5, 0.5}, 2), 2, 1},
      {"a leading NaN yields cluster 0", outputWith({{nan, 0.9}, {nan, 0.8}}, {0.5, 0.5}, 2), 2,
       1},
      {"a later NaN never wins", outputWith({{0.1, nan, 0.2}}, {0.3, 0.3, 0.4}, 3), 3, 1},
      {"only empty rows fall back", outputWith({{}, {}}, {0.5, 0.5, 0}, 3), 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.output.activeClusterCount(), c.active);
    EXPECT_EQ(c.output.assignedClusterCount(), c.assigned);
  }
}

TEST(OfflineDiarizerTypesTests, PreparedDiarizationCountsEmbeddingsAndWindows) {
  PreparedDiarization prepared;
  prepared.segmentation.numChunks = 5;
  EXPECT_EQ(prepared.embeddingCount(), 0);
  EXPECT_EQ(prepared.segmentationChunkCount(), 5);
  prepared.timedEmbeddings.resize(3);
  EXPECT_EQ(prepared.embeddingCount(), 3);
}

}  // namespace
