/*
 * Finds the one-to-one matching of rows and columns with the best total. maxScoreAssignment turns
 * scores, where higher is better, into a square of non-negative integer costs, and solve minimises
 * their sum by inserting one row at a time along shortest augmenting paths, in cubic time. Integer
 * costs keep the comparisons exact, which the search relies on when it tests reduced costs.
 */
#include "Diarizer/HungarianAssignment.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>

namespace sonarelle::HungarianAssignment {
namespace {

// The slack of a column not reached yet: a quarter of the largest 64-bit integer, so that adding
// a few such values or potentials stays inside the arithmetic.
constexpr std::int64_t kInfinity = (std::int64_t{1} << 61) - 1;

// Precision of the integer costs made from scores: one millionth.
constexpr double kScoreScale = 1'000'000.0;

// On overflow the builtin stores the wrapped sum without undefined behaviour, and the assertion
// stops builds that have assertions on.
std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  [[maybe_unused]] bool overflow = __builtin_add_overflow(a, b, &sum);
  assert(!overflow && "Hungarian costs overflow 64-bit arithmetic");
  return sum;
}

std::int64_t checkedSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  [[maybe_unused]] bool overflow = __builtin_sub_overflow(a, b, &difference);
  assert(!overflow && "Hungarian costs overflow 64-bit arithmetic");
  return difference;
}

}  // namespace

std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
  const size_t rows = scores.size();
  if (rows == 0) return {};
  const size_t cols = scores.front().size();
  if (cols == 0) return std::vector<std::int64_t>(rows, -1);

  bool anyFinite = false;
  double maxFinite = 0;
  double minFinite = 0;
  for (const std::vector<double>& row : scores) {
    assert(row.size() == cols && "score matrix must be rectangular");
    for (double score : row) {
      if (!std::isfinite(score)) continue;
      maxFinite = anyFinite ? std::max(maxFinite, score) : score;
      minFinite = anyFinite ? std::min(minFinite, score) : score;
      anyFinite = true;
    }
  }
  // One below the lowest finite score makes such a cell the dearest, not forbidden: {0.9, NaN}
  // gives costs 0 and 1,000,000, and the NaN cell can still be matched if the totals favour it.
  const double replacement = anyFinite ? minFinite - 1 : -1;

  // Padding cells cost 0 and the number of real pairs is fixed, so padding does not sway the
  // choice. With 3 rows and 2 columns, the row matched to column 2 gets -1.
  const size_t n = std::max(rows, cols);
  std::vector<std::int64_t> costSquare(n * n, 0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      // A ragged row's missing cells count as non-finite scores.
      const double score =
          c < scores[r].size() && std::isfinite(scores[r][c]) ? scores[r][c] : replacement;
      // std::llround rounds halves away from zero.
      costSquare[r * n + c] = std::llround((maxFinite - score) * kScoreScale);
    }
  }

  const std::vector<std::int64_t> square = solve(costSquare, static_cast<std::int64_t>(n));
  std::vector<std::int64_t> assignment(rows, -1);
  for (size_t r = 0; r < rows; ++r) {
    if (square[r] >= 0 && static_cast<size_t>(square[r]) < cols) assignment[r] = square[r];
  }
  return assignment;
}

std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::int64_t n) {
  if (n <= 0) return {};
  const auto size = static_cast<size_t>(n);
  assert(costSquare.size() >= size * size && "cost square holds fewer than n·n entries");
  if (costSquare.size() < size * size) return std::vector<std::int64_t>(size, -1);
  auto cost = [&](size_t row, size_t col) { return costSquare[row * size + col]; };

  // Indexed from 1; entry 0 is the sentinel column that holds the row being inserted.
  std::vector<std::int64_t> u(size + 1, 0);
  std::vector<std::int64_t> v(size + 1, 0);
  // p[j] is the row matched to column j, 0 while it is free; way[j] is the column before j on the
  // search path.
  std::vector<size_t> p(size + 1, 0);
  std::vector<size_t> way(size + 1, 0);

  for (size_t i = 1; i <= size; ++i) {
    p[0] = i;
    size_t j0 = 0;
    std::vector<std::int64_t> minv(size + 1, kInfinity);
    std::vector<bool> used(size + 1, false);
    // Each round adds the nearest unused column to the tree, until that column is free.
    do {
      used[j0] = true;
      const size_t i0 = p[j0];
      std::int64_t delta = kInfinity;
      size_t j1 = 0;
      for (size_t j = 1; j <= size; ++j) {
        if (used[j]) continue;
        const std::int64_t cur =
            checkedSubtract(checkedSubtract(cost(i0 - 1, j - 1), u[i0]), v[j]);
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // Shifting the potentials by delta keeps matched pairs at reduced cost 0 and the others
      // non-negative; unused columns drop equally, so their slacks stay comparable.
      for (size_t j = 0; j <= size; ++j) {
        if (used[j]) {
          u[p[j]] = checkedAdd(u[p[j]], delta);
          v[j] = checkedSubtract(v[j], delta);
        } else {
          minv[j] = checkedSubtract(minv[j], delta);
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks back to column 0, moving each row one column along. For costs {1, 2} and {1, 3},
    // inserting row 2 pushes row 1 from column 1 to column 2, for a total of 3 instead of 4.
    do {
      const size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }

  std::vector<std::int64_t> assignment(size, -1);
  for (size_t j = 1; j <= size; ++j) {
    if (p[j] != 0) assignment[p[j] - 1] = static_cast<std::int64_t>(j - 1);
  }
  return assignment;
}

}  // namespace sonarelle::HungarianAssignment
