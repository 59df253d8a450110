// HungarianAssignment finds a one-to-one assignment of rows to columns that is optimal over the
// whole matrix: a window's local speakers onto global clusters (no two speakers of a window share
// a cluster), or hypothesis speakers onto reference speakers when scoring a diarization. Both
// operations are pure, keep no state and log nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace sonarelle::HungarianAssignment {

// maxScoreAssignment returns, per row of a rectangular score matrix (higher is better), the
// column it receives so that the sum of the chosen scores is largest and no column is used twice;
// −1 for a row left without a column. A non-finite score counts as worse than every finite one.
// Scores closer than half a millionth are treated as equal. Empty rows give −1 for every row.
std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores);

// solve returns, per row of the n × n cost square (row-major, lower is better), the column it
// receives so that the total cost is smallest; n entries. Among equal slacks the search takes the
// lowest-numbered column, so an all-equal square gives the identity. Preconditions: costSquare
// holds at least n·n entries (otherwise every row gets −1), and the costs stay well below 2^61.
std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::int64_t n);

}  // namespace sonarelle::HungarianAssignment
