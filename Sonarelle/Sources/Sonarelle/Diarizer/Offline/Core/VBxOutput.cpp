/*
 * Counts clusters either by mixture weight or by which of them win the responsibility rows.
 */
#include "Diarizer/Offline/Core/VBxOutput.h"

#include <set>

namespace sonarelle {

int VBxOutput::activeClusterCount() const {
  if (pi.empty()) return numClusters;
  int active = 0;
  for (double weight : pi) {
    if (weight > activeClusterEpsilon) ++active;
  }
  return active;
}

int VBxOutput::assignedClusterCount() const {
  if (gamma.empty()) return activeClusterCount();
  // A set, so a cluster that wins several rows counts once: rows {0.9, 0.1}, {0.2, 0.8} and {0.7,
  // 0.3} are won by 0, 1 and 0, which gives 2.
  std::set<size_t> winners;
  for (const std::vector<double>& row : gamma) {
    if (row.empty()) continue;
    size_t best = 0;
    for (size_t k = 1; k < row.size(); ++k) {
      if (row[k] > row[best]) best = k;
    }
    winners.insert(best);
  }
  if (winners.empty()) return activeClusterCount();
  return static_cast<int>(winners.size());
}

}  // namespace sonarelle
