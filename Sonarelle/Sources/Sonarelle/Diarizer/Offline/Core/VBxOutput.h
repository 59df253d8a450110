// VBxOutput is the result of VBx clustering, and of the speaker-count constraints when they
// re-cluster: per-embedding responsibilities, mixture weights, hard labels and the ELBO trace.
#pragma once

#include <optional>
#include <vector>

namespace sonarelle {

struct VBxOutput {
  // A mixture weight above this marks a cluster as active.
  static constexpr double activeClusterEpsilon = 1e-7;

  // How many weights exceed activeClusterEpsilon (NaN never does); numClusters when pi is empty.
  int activeClusterCount() const;
  // How many distinct clusters win some gamma row (first index on ties; NaN never wins);
  // activeClusterCount when no row has values.
  int assignedClusterCount() const;

  std::vector<std::vector<double>> gamma;  // [embedding][cluster] responsibilities
  std::vector<double> pi;                  // mixture weight of each cluster
  std::vector<std::vector<int>> hardClusters;  // VBx stores one row of labels
  std::vector<std::vector<double>> centroids;           // empty unless the producer made them
  int numClusters = 0;
  std::vector<double> elbos;  // after each VBx iteration
  bool wasAdjusted = false;   // the speaker-count constraints replaced the clustering
  std::optional<int> originalClusterCount;  // cluster count before that
};

}  // namespace sonarelle
