// ConstrainedClusterAssignment assigns the embedded local speakers of each segmentation window to
// distinct clusters, choosing per window the one-to-one assignment with the largest total score.
#pragma once

#include <vector>

namespace sonarelle::ConstrainedClusterAssignment {

// One label per row of `scores` (a row per embedding, a column per centroid): windows, grouped by
// chunk index, are solved independently; a row the optimum leaves without a column (more local
// speakers than centroids) gets −2. Precondition: one chunk index per row.
std::vector<int> assign(const std::vector<std::vector<double>>& scores,
                        const std::vector<int>& chunkIndices);

}  // namespace sonarelle::ConstrainedClusterAssignment
