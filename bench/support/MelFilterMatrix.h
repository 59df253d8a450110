// The benchmarks' log-mel front ends: triangular filters on the mel scale from 0 to 8 kHz.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace benchmark_support {

// [bands, bins] row-major; bin k sits at 8000 · k / (bins − 1) Hz.
inline std::vector<float> melFilterMatrix(int bands, int bins) {
  const auto toMel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  const auto toHz = [](double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); };
  std::vector<double> edges(static_cast<std::size_t>(bands) + 2);
  for (int i = 0; i < bands + 2; ++i) edges[static_cast<std::size_t>(i)] = toHz(toMel(8000.0) * i / (bands + 1));
  std::vector<float> matrix(static_cast<std::size_t>(bands) * static_cast<std::size_t>(bins), 0.0f);
  for (int m = 0; m < bands; ++m) {
    const double low = edges[static_cast<std::size_t>(m)];
    const double centre = edges[static_cast<std::size_t>(m) + 1];
    const double high = edges[static_cast<std::size_t>(m) + 2];
    for (int k = 0; k < bins; ++k) {
      const double hz = 8000.0 * k / (bins - 1);
      const double rise = (hz - low) / (centre - low);
      const double fall = (high - hz) / (high - centre);
      matrix[static_cast<std::size_t>(m) * static_cast<std::size_t>(bins) + static_cast<std::size_t>(k)] =
          static_cast<float>(std::max(0.0, std::min(rise, fall)));
    }
  }
  return matrix;
}

}  // namespace benchmark_support
