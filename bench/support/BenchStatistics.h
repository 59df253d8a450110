// Small figures the benchmarks print: seconds since a moment and a percentile of timings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace benchmark_support {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The value at `fraction` (0 to 1) of the sorted values, nearest rank; 0 for none.
inline double percentile(const std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  const auto index = std::min(static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5),
                              values.size() - 1);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
  return sorted[index];
}

}  // namespace benchmark_support
