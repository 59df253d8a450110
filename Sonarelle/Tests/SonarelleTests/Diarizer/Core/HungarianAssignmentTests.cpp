/*
 * Checks the assignment solver against exhaustive search and against small tables with known
 * answers. Seeded random matrices go through solve(), which minimises integer costs on a square,
 * and maxScoreAssignment(), which maximises real scores on a rectangle; the brute-force helpers
 * give the best total to compare with. The random tests compare totals, because several
 * assignments can share the optimum, while the tables pin the exact columns, including the choice
 * made on ties. In a result, the index is the row, the value its column, and a negative value a
 * row left without one.
 */
#include "Diarizer/HungarianAssignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

namespace Hungarian = sonarelle::HungarianAssignment;
using Assignment = std::vector<std::int64_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The smallest total over every permutation of the columns.
std::int64_t bruteForceMinimum(const std::vector<std::int64_t>& cost, size_t n) {
  // next_permutation stops after the last ordering, so the columns must start sorted for the loop
  // to visit all n! of them. The tests stay at n of 6 or less, at most 720 orderings.
  std::vector<size_t> columns(n);
  std::iota(columns.begin(), columns.end(), 0);
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  do {
    std::int64_t total = 0;
    for (size_t r = 0; r < n; ++r) total += cost[r * n + columns[r]];
    best = std::min(best, total);
  } while (std::next_permutation(columns.begin(), columns.end()));
  return best;
}

// The largest total over every way of giving distinct columns to min(rows, cols) of the rows.
double bruteForceMaximum(const std::vector<std::vector<double>>& scores) {
  // The shorter side is padded up to n, and a row drawing a column at or past cols adds nothing,
  // which stands for an unassigned row. With 3 rows and 1 column, n is 3 and just one row scores
  // in each ordering. The matrix needs at least one row, since scores[0] is read.
  const size_t rows = scores.size();
  const size_t cols = scores[0].size();
  const size_t n = std::max(rows, cols);
  std::vector<size_t> columns(n);
  std::iota(columns.begin(), columns.end(), 0);
  double best = -kInfinity;
  do {
    double total = 0;
    for (size_t r = 0; r < rows; ++r) {
      if (columns[r] < cols) total += scores[r][columns[r]];
    }
    best = std::max(best, total);
  } while (std::next_permutation(columns.begin(), columns.end()));
  return best;
}

// Checking range and repeats is enough: n entries in 0 to n - 1 with no value used twice must
// cover each column once. The range test comes first because it guards the index into seen.
bool isPermutation(const Assignment& assignment) {
  std::vector<bool> seen(assignment.size(), false);
  for (std::int64_t column : assignment) {
    if (column < 0 || static_cast<size_t>(column) >= assignment.size() || seen[column]) {
      return false;
    }
    seen[column] = true;
  }
  return true;
}

TEST(HungarianAssignmentTests, SolveFindsTheBruteForceOptimumOnSeededSquares) {
  std::mt19937_64 generator(7);
  for (int trial = 0; trial < 400; ++trial) {
    // Sizes cycle through 1 to 6, and the narrow value range below falls on the trials where n is
    // 1 or 4.
    const size_t n = 1 + trial % 6;
    // Small ranges give many ties; large ones test the arithmetic.
    const std::int64_t range = trial % 3 == 0 ? 4 : 1'000'000;
    std::uniform_int_distribution<std::int64_t> value(0, range);
    std::vector<std::int64_t> cost(n * n);
    for (std::int64_t& cell : cost) cell = value(generator);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ", n " << n);

    const Assignment assignment = Hungarian::solve(cost, static_cast<std::int64_t>(n));
    ASSERT_EQ(assignment.size(), n);
    ASSERT_TRUE(isPermutation(assignment));
    std::int64_t total = 0;
    for (size_t r = 0; r < n; ++r) total += cost[r * n + static_cast<size_t>(assignment[r])];
    EXPECT_EQ(total, bruteForceMinimum(cost, n));
  }
}

TEST(HungarianAssignmentTests, MaxScoreFindsTheBruteForceOptimumOnRectangles) {
  std::mt19937_64 generator(11);
  std::uniform_real_distribution<double> similarity(-1.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    // The two remainders step through the 25 shapes from 1 x 1 to 5 x 5, so 200 trials visit each
    // shape eight times, wide and tall alike.
    const size_t rows = 1 + trial % 5;
    const size_t cols = 1 + (trial / 5) % 5;
    std::vector<std::vector<double>> scores(rows, std::vector<double>(cols));
    for (auto& row : scores) {
      for (double& score : row) score = similarity(generator);
    }
    SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << rows << " x " << cols);

    const Assignment assignment = Hungarian::maxScoreAssignment(scores);
    ASSERT_EQ(assignment.size(), rows);
    std::vector<bool> used(cols, false);
    double total = 0;
    size_t assigned = 0;
    for (size_t r = 0; r < rows; ++r) {
      if (assignment[r] < 0) continue;
      ASSERT_LT(assignment[r], static_cast<std::int64_t>(cols));
      ASSERT_FALSE(used[assignment[r]]) << "column used twice";
      used[assignment[r]] = true;
      total += scores[r][assignment[r]];
      ++assigned;
    }
    // A solver could return valid but too few columns, so the count is checked apart from the
    // total: 5 rows and 2 columns must give exactly 2 assigned rows.
    EXPECT_EQ(assigned, std::min(rows, cols));
    // Costs are rounded to millionths, so the optimum holds up to that rounding.
    EXPECT_NEAR(total, bruteForceMaximum(scores), 1e-5 * static_cast<double>(rows));
  }
}

TEST(HungarianAssignmentTests, MaxScoreTablesFromTheirSpecialCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> scores;
    Assignment expected;
  };
  // Rows are compared by exact columns. In the case where the total beats each row's best, both
  // rows prefer column 0, yet 0.9 + 0.7 = 1.6 beats 0.1 + 0.8 = 0.9. The equal and NaN columns fix
  // which row wins when the scores cannot decide: row 0 for equal scores, the last row for NaN.
  // The last two cases scale to 500000.4 and 500000.6, which round to 500000 and 500001.
  const Case cases[] = {
      {"empty matrix", {}, {}},
      {"empty rows", {{}, {}}, {-1, -1}},
      {"one cell", {{0.3}}, {0}},
      {"total beats each row's best", {{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
      {"second square", {{0.1, 0.9}, {0.2, 0.95}}, {1, 0}},
      {"one row", {{0.2, 0.9, 0.5}}, {1}},
      {"one column", {{0.2}, {0.9}, {0.5}}, {-1, 0, -1}},
      {"NaN loses", {{kNaN, 0.1}}, {1}},
      {"+infinity loses", {{kInfinity, 0.2}}, {1}},
      {"-infinity loses", {{0.1, -kInfinity}, {0.2, 0.3}}, {0, 1}},
      {"all equal square", {{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}}, {0, 1, 2}},
      {"all non-finite square", {{kNaN, kInfinity}, {-kInfinity, kNaN}}, {0, 1}},
      {"equal column", {{0.5}, {0.5}, {0.5}}, {0, -1, -1}},
      {"NaN column", {{kNaN}, {kNaN}, {kNaN}}, {-1, -1, 0}},
      // 4e-7 apart: both round to the same cost, so the identity stays.
      {"closer than half a millionth", {{0.5, 0.5000004}, {0.5, 0.5}}, {0, 1}},
      // 6e-7 apart: the costs differ and the swap wins.
      {"further than half a millionth", {{0.5, 0.5000006}, {0.5, 0.5}}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hungarian::maxScoreAssignment(c.scores), c.expected);
  }
}

TEST(HungarianAssignmentTests, SolveEdgeCases) {
  EXPECT_TRUE(Hungarian::solve({}, 0).empty());
  EXPECT_EQ(Hungarian::solve({5}, 1), Assignment{0});
  EXPECT_EQ(Hungarian::solve({0, 0, 0, 0, 0, 0, 0, 0, 0}, 3), (Assignment{0, 1, 2}));
  // Costs near the documented ceiling of the clustering stage stay exact.
  EXPECT_EQ(Hungarian::solve({3'000'000, 0, 0, 3'000'000}, 2), (Assignment{1, 0}));
}

}  // namespace
