// KMeansClustering is a k-means over unit-length embeddings whose random choices (the initial
// centroids and the reseeding of empty clusters) come from a seeded generator, so a given input
// and seed always give the same labels and centroids. It re-clusters training embeddings when
// VBx found a speaker count outside the caller's bounds. It never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonarelle::KMeansClustering {

// A 64-bit linear congruential generator: each draw advances the state and returns it.
struct SeededRNG {
  explicit SeededRNG(std::optional<std::uint64_t> seed) : state(seed.value_or(0)) {}

  // state ← state × 6364136223846793005 + 1442695040888963407 (mod 2^64).
  std::uint64_t next();
  // A value below `bound` (≥ 1) without modulo bias, by multiply-and-shift with rejection.
  std::uint64_t next(std::uint64_t bound);

  std::uint64_t state;
};

struct Result {
  std::vector<int> clusters;                   // one label per embedding
  std::vector<std::vector<double>> centroids;  // one per cluster
};

// Clusters the embeddings, each normalised to unit length (one of norm 1e-10 or less is left as
// it is), into min(count, numClusters) clusters, stopping when the labels repeat or after
// maxIterations updates. With numClusters ≥ the embedding count every embedding is its own
// cluster and its own (unnormalised) centroid. An absent seed means 0. A negative maxIterations
// counts as 0.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int numClusters,
                            int maxIterations, std::optional<std::uint64_t> seed);

// Each embedding divided by its Euclidean norm when the norm exceeds 1e-10.
std::vector<std::vector<double>> normalizeEmbeddings(
    const std::vector<std::vector<double>>& embeddings);

// The squared Euclidean distance; the largest finite double for vectors of different lengths.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace sonarelle::KMeansClustering
