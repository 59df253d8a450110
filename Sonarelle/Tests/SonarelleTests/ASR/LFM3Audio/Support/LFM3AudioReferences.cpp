/*
 * Computes slow reference values for the signal code. The band edges shape the filter bank, the
 * caller passes that bank to the direct DFT of each frame, and a separate search finds split
 * points. The only state kept between calls is a constant table of twiddles and window values,
 * built on first use.
 */
#include "LFM3AudioReferences.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace sonarelle::testing {

namespace {

constexpr int kMels = 128;
constexpr int kBins = 201;
constexpr int kWindow = 400;

// cos and sin of 2π·n/400 for n < 400, the twiddles of the direct DFT.
struct Twiddles {
  std::vector<double> cosine = std::vector<double>(kWindow), sine = std::vector<double>(kWindow);
  std::vector<double> hann = std::vector<double>(kWindow);
  Twiddles() {
    for (int n = 0; n < kWindow; ++n) {
      cosine[n] = std::cos(2 * std::numbers::pi * n / kWindow);
      sine[n] = std::sin(2 * std::numbers::pi * n / kWindow);
      hann[n] = 0.5 - 0.5 * cosine[n];
    }
  }
};

}  // namespace

std::vector<double> melBandEdges() {
  const auto toMel = [](double hz) {
    // The two formulas meet at 1,000 Hz, mel 15. 8,000 Hz is about mel 45.25, so each of the 129
    // steps is about 0.351 mel and edge 1 lies near 23.4 Hz.
    return hz < 1000 ? hz * 3 / 200 : 15 + std::log(hz / 1000) * 27 / std::log(6.4);
  };
  const auto toHz = [](double mel) {
    return mel < 15 ? mel * 200 / 3 : 1000 * std::exp((mel - 15) * std::log(6.4) / 27);
  };
  std::vector<double> edges(kMels + 2);
  for (int p = 0; p < kMels + 2; ++p) edges[p] = toHz(toMel(8000) * p / (kMels + 1));
  return edges;
}

std::vector<double> melFilterBank() {
  const std::vector<double> edges = melBandEdges();
  std::vector<double> filters(kMels * kBins);
  for (int m = 0; m < kMels; ++m) {
    for (int k = 0; k < kBins; ++k) {
      const double f = 40.0 * k;
      const double up = (f - edges[m]) / (edges[m + 1] - edges[m]);
      const double down = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
      // Outside its triangle one slope is negative, so the clamp gives 0. The peak of 2 ÷ width
      // makes each triangle's area 1.
      filters[m * kBins + k] = std::max(0.0, std::min(up, down)) * 2 / (edges[m + 2] - edges[m]);
    }
  }
  return filters;
}

std::vector<double> directLogMelFrame(const float* frame, const std::vector<double>& filters) {
  static const Twiddles twiddles;
  std::vector<double> power(kBins);
  for (int k = 0; k < kBins; ++k) {
    double re = 0, im = 0;
    for (int j = 0; j < kWindow; ++j) {
      const double x = twiddles.hann[j] * frame[j];
      // Whole turns drop out of the angle, so the remainder by 400 keeps the index inside the
      // table.
      re += x * twiddles.cosine[(k * j) % kWindow];
      im -= x * twiddles.sine[(k * j) % kWindow];
    }
    power[k] = re * re + im * im;
  }
  std::vector<double> mel(kMels);
  for (int m = 0; m < kMels; ++m) {
    double sum = 0;
    for (int k = 0; k < kBins; ++k) sum += filters[m * kBins + k] * power[k];
    // Silence sums to 0 and its log10 is −∞; the floor makes that −12, so the result is −2.
    mel[m] = std::max(std::log10(sum), -12.0) * 0.25 + 1.0;
  }
  return mel;
}

std::vector<std::size_t> resummedSplitCuts(std::span<const float> samples, std::size_t maxSamples,
                                           std::size_t window, std::size_t search) {
  std::vector<std::size_t> cuts;
  std::size_t start = 0;
  // Needs window ≤ search ≤ maxSamples. For 100 silent samples with maxSamples 40, window 4 and
  // search 10, the starts 30 to 36 tie, the strict comparison keeps 30, and the cuts are 32 and
  // 64.
  while (samples.size() - start > maxSamples) {
    const std::size_t end = start + maxSamples;
    double best = std::numeric_limits<double>::infinity();
    std::size_t bestStart = 0;
    for (std::size_t first = end - search; first <= end - window; ++first) {
      double energy = 0;
      for (std::size_t i = first; i < first + window; ++i) {
        const float square = samples[i] * samples[i];
        energy += square;
      }
      if (energy < best) {
        best = energy;
        bestStart = first;
      }
    }
    start = bestStart + window / 2;
    cuts.push_back(start);
  }
  return cuts;
}

}  // namespace sonarelle::testing
