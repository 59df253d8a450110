// An independent centroid linkage for the tests: at every step, merge the pair of active clusters
// whose centroids are closest, searching all pairs (O(N³) over a run).
#pragma once

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace sonarelle::testing {

// `count` points of `dimension` standard normal coordinates, row-major.
inline std::vector<double> seededPoints(size_t count, size_t dimension, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::normal_distribution<double> normal;
  std::vector<double> points(count * dimension);
  for (double& value : points) value = normal(generator);
  return points;
}

// Merge rows (smaller id, larger id, centroid distance, size) in merge order.
inline std::vector<double> naiveCentroidLinkage(const std::vector<double>& points, size_t count,
                                                size_t dimension) {
  struct Cluster {
    size_t id;
    std::vector<double> centroid;
    double size;
  };
  std::vector<Cluster> active;
  for (size_t i = 0; i < count; ++i) {
    active.push_back({i, std::vector<double>(points.begin() + i * dimension,
                                             points.begin() + (i + 1) * dimension),
                      1.0});
  }
  std::vector<double> merges;
  for (size_t next = count; active.size() > 1; ++next) {
    size_t bestA = 0;
    size_t bestB = 1;
    double best = std::numeric_limits<double>::infinity();
    for (size_t a = 0; a < active.size(); ++a) {
      for (size_t b = a + 1; b < active.size(); ++b) {
        double squared = 0;
        for (size_t k = 0; k < dimension; ++k) {
          const double difference = active[a].centroid[k] - active[b].centroid[k];
          squared += difference * difference;
        }
        if (squared < best) {
          best = squared;
          bestA = a;
          bestB = b;
        }
      }
    }
    const Cluster& a = active[bestA];
    const Cluster& b = active[bestB];
    Cluster merged{next, std::vector<double>(dimension), a.size + b.size};
    for (size_t k = 0; k < dimension; ++k) {
      merged.centroid[k] = (a.centroid[k] * a.size + b.centroid[k] * b.size) / merged.size;
    }
    merges.insert(merges.end(), {static_cast<double>(std::min(a.id, b.id)),
                                 static_cast<double>(std::max(a.id, b.id)), std::sqrt(best),
                                 merged.size});
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(bestB));
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(bestA));
    active.push_back(std::move(merged));
  }
  return merges;
}

}  // namespace sonarelle::testing
