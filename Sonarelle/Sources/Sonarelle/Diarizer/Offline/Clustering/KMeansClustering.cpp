/*
 * Runs a reproducible k-means on unit-length copies of the embeddings. One generator, passed by
 * reference, serves first the shuffle that picks the starting centroids and then the reseeding of
 * empty clusters, so the order and number of draws are part of the result. Each round assigns
 * labels, compares them with the previous round's and only then moves the centroids. Degenerate
 * inputs and requests for at least as many clusters as embeddings are answered before the
 * generator is created.
 */
#include "Diarizer/Offline/Clustering/KMeansClustering.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "Shared/AppLogger.h"

namespace sonarelle::KMeansClustering {
namespace {

// Serves both as the starting value of the nearest-centroid search and as the distance between
// vectors of different lengths, so such a pair never counts as nearer.
constexpr double kLargestDistance = std::numeric_limits<double>::max();
// Iterations from which slow convergence is reported.
constexpr int kSlowConvergenceIteration = 82;

const AppLogger& kMeansLogger() {
  static const AppLogger logger("KMeansClustering");
  return logger;
}

// The normalised embeddings at the first k indices of a forward shuffle.
std::vector<std::vector<double>> initializeCentroids(
    const std::vector<std::vector<double>>& normalized, size_t k, SeededRNG& rng) {
  const size_t n = normalized.size();
  std::vector<size_t> indices(n);
  std::iota(indices.begin(), indices.end(), 0);
  // Position i swaps with one of the positions i to n − 1. The shuffle runs to its end although
  // only k entries are used; stopping at k would shift the later draws that reseed empty clusters
  // and so change results for a given seed.
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto j = static_cast<size_t>(rng.next(n - i));
    std::swap(indices[i], indices[i + j]);
  }
  std::vector<std::vector<double>> centroids;
  centroids.reserve(k);
  // Reading k indices needs k ≤ n, which the caller ensures by taking the smaller of the two.
  for (size_t c = 0; c < k; ++c) centroids.push_back(normalized[indices[c]]);
  return centroids;
}

// The nearest centroid of each embedding; the lowest index wins ties and NaN is never nearer.
std::vector<int> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                   const std::vector<std::vector<double>>& centroids) {
  std::vector<int> labels;
  labels.reserve(embeddings.size());
  for (const std::vector<double>& embedding : embeddings) {
    int label = 0;
    double best = kLargestDistance;
    for (size_t c = 0; c < centroids.size(); ++c) {
      const double distance = squaredDistance(embedding, centroids[c]);
      // If no distance is below the starting value, as with NaN values or mismatched lengths, the
      // embedding keeps label 0.
      if (distance < best) {
        best = distance;
        label = static_cast<int>(c);
      }
    }
    labels.push_back(label);
  }
  return labels;
}

// Each cluster's mean over the first `dimension` values of its embeddings; an empty cluster
// takes a randomly drawn embedding instead, drawn in cluster order.
std::vector<std::vector<double>> updateCentroids(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int>& assignments,
    size_t k, size_t dimension, SeededRNG& rng) {
  std::vector<std::vector<double>> sums(k, std::vector<double>(dimension, 0.0));
  std::vector<size_t> counts(k, 0);
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const auto label = static_cast<size_t>(assignments[i]);
    assert(label < k && "k-means label out of range");
    const size_t available = std::min(dimension, embeddings[i].size());
    for (size_t d = 0; d < available; ++d) sums[label][d] += embeddings[i][d];
    ++counts[label];
  }
  for (size_t c = 0; c < k; ++c) {
    // An empty cluster would otherwise be scaled by 1/0. Draws are independent, so two empty
    // clusters can receive the same embedding, and the lower index then wins its ties.
    if (counts[c] == 0) {
      sums[c] = embeddings[static_cast<size_t>(rng.next(embeddings.size()))];
      continue;
    }
    const double scale = 1.0 / static_cast<double>(counts[c]);
    for (double& value : sums[c]) value *= scale;
  }
  return sums;
}

}  // namespace

std::uint64_t SeededRNG::next() {
  // Unsigned arithmetic wraps, which gives the reduction modulo 2^64. From state 0 the first draw
  // is the increment itself.
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state;
}

std::uint64_t SeededRNG::next(std::uint64_t bound) {
  assert(bound >= 1 && "bounded draw needs a bound of at least 1");
  // The high 64 bits of draw × bound are the result and always lie below bound. With bound 10, a
  // draw of 2^63 + 1 gives 5 × 2^64 + 10: the result is 5, and the low word 10 is accepted.
  unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  // The rejection threshold is smaller than bound, so a low word of at least bound skips the
  // costly modulo. For bound 10 the threshold is 6; redrawing low words 0 to 5 leaves the same
  // number of draws for each result.
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;  // (2^64 − bound) mod bound
    while (low < threshold) {
      product = static_cast<unsigned __int128>(next()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

std::vector<std::vector<double>> normalizeEmbeddings(
    const std::vector<std::vector<double>>& embeddings) {
  std::vector<std::vector<double>> normalized = embeddings;
  for (std::vector<double>& embedding : normalized) {
    double squares = 0;
    for (double value : embedding) squares += value * value;
    const double norm = std::sqrt(squares);
    // The negated comparison also skips a NaN norm, which a plain norm <= 1e-10 test would let
    // through to the division.
    if (!(norm > 1e-10)) continue;
    for (double& value : embedding) value /= norm;
  }
  return normalized;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return kLargestDistance;
  double sum = 0;
  for (size_t d = 0; d < a.size(); ++d) {
    const double difference = a[d] - b[d];
    sum += difference * difference;
  }
  return sum;
}

Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int numClusters,
                            int maxIterations, std::optional<std::uint64_t> seed) {
  assert(maxIterations >= 0 && "k-means iteration limit must not be negative");
  maxIterations = std::max(maxIterations, 0);
  const size_t n = embeddings.size();
  // This test must come before front() is read.
  if (n == 0) return {};
  if (embeddings.front().empty()) return {std::vector<int>(n, 0), {}};
  // A zero or negative numClusters gives k ≤ 0 and ends below with one shared label 0 and no
  // centroids. Past that check numClusters is positive, so its cast to size_t keeps its value.
  const auto k = std::min<long>(static_cast<long>(n), numClusters);
  if (k <= 0) return {std::vector<int>(n, 0), {}};
  if (static_cast<size_t>(numClusters) >= n) {
    Result singletons{std::vector<int>(n), embeddings};
    std::iota(singletons.clusters.begin(), singletons.clusters.end(), 0);
    return singletons;
  }

  SeededRNG rng(seed);
  const std::vector<std::vector<double>> normalized = normalizeEmbeddings(embeddings);
  std::vector<std::vector<double>> centroids =
      initializeCentroids(normalized, static_cast<size_t>(k), rng);
  // Without iterations nothing is assigned: every label is 0 and the centroids are the initial
  // picks.
  if (maxIterations == 0) return {std::vector<int>(n, 0), centroids};

  const size_t dimension = embeddings.front().size();
  std::vector<int> previous(n, 0);
  for (int iteration = 1;; ++iteration) {
    std::vector<int> labels = assignToCentroids(normalized, centroids);
    // The labels have settled, so the centroids returned are the ones these labels were just
    // assigned from.
    if (labels == previous) return {labels, centroids};
    centroids = updateCentroids(normalized, labels, static_cast<size_t>(k), dimension, rng);
    if (iteration >= kSlowConvergenceIteration) {
      kMeansLogger().warning("K-Means slow convergence at iteration " +
                             std::to_string(iteration));
    }
    // At the limit the centroids have already moved to the means of these labels, but the labels
    // are not assigned again to the moved centroids.
    if (iteration == maxIterations) return {labels, centroids};
    previous = std::move(labels);
  }
}

}  // namespace sonarelle::KMeansClustering
