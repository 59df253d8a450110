/*
 * Groups the score rows by chunk index, solves each group as its own assignment problem and writes
 * the chosen columns back to the rows' original positions. Because groups are solved apart, one
 * cluster can be chosen again in another window.
 */
#include "Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"

#include <cstddef>
#include <cstdint>
#include <map>

#include "Diarizer/HungarianAssignment.h"
#include "Foundation/Precondition.h"

namespace sonarelle::ConstrainedClusterAssignment {

std::vector<int> assign(const std::vector<std::vector<double>>& scores,
                        const std::vector<int>& chunkIndices) {
  platform::precondition(scores.size() == chunkIndices.size(),
                         "ConstrainedClusterAssignment needs one chunk index per score row");
  // Rows start at −2 and keep it unless the solver gives them a column of 0 or more.
  std::vector<int> labels(scores.size(), -2);

  std::map<int, std::vector<std::size_t>> rowsByChunk;
  for (std::size_t row = 0; row < chunkIndices.size(); ++row) {
    rowsByChunk[chunkIndices[row]].push_back(row);
  }

  std::vector<std::vector<double>> groupScores;
  for (const auto& [chunk, rows] : rowsByChunk) {
    groupScores.clear();
    for (std::size_t row : rows) groupScores.push_back(scores[row]);
    const std::vector<std::int64_t> columns = HungarianAssignment::maxScoreAssignment(groupScores);
    // Position k in the group maps back through rows[k]. With chunk indices 5, 7, 5, group 5 holds
    // rows 0 and 2, so its second column goes to labels[2].
    for (std::size_t k = 0; k < rows.size() && k < columns.size(); ++k) {
      if (columns[k] >= 0) labels[rows[k]] = static_cast<int>(columns[k]);
    }
  }
  return labels;
}

}  // namespace sonarelle::ConstrainedClusterAssignment
