// AHCClustering gives the first, hard partition of the speaker embeddings chosen for training:
// it normalises them to unit length, builds a centroid-linkage dendrogram, cuts it at a Euclidean
// distance threshold and numbers the clusters 0, 1, 2, … in order of first appearance. Its labels
// warm-start VBx, or give the clusters directly when VBx cannot run. It never fails: a linkage
// failure is logged and leaves every embedding in a cluster of its own.
#pragma once

#include <vector>

#include "Shared/AppLogger.h"

namespace sonarelle {

struct AHCClustering {
  AppLogger logger{"OfflineAHC"};

  // One label per embedding; all embeddings must have the first one's length. A merge at exactly
  // the threshold stays together, and a cluster whose own merge height is within the threshold
  // stays whole even when a merge inside it lies higher. A NaN threshold counts as 0 and one
  // outside [0, 2] is clamped into it, each with a warning.
  std::vector<int> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                           double threshold) const;

 private:
  static std::vector<double> normalizeFeatures(
      const std::vector<std::vector<double>>& embeddingFeatures, size_t dimension);
  double clampDistanceThreshold(double threshold) const;
  static std::vector<int> assignmentsFromDendrogram(const std::vector<double>& merges,
                                                    size_t count, double distanceThreshold);
  static std::vector<int> remapClusterIds(const std::vector<int>& labels);
};

}  // namespace sonarelle
