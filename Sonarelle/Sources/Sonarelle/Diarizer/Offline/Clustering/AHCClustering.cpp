/*
 * Turns embeddings into hard cluster labels in one pass. The rows are scaled to unit length in a
 * flat array, fastcluster fills a merge table from it, the table is cut at the clamped threshold,
 * and the resulting labels are renumbered. Scaling has to come first: unit vectors lie at most 2
 * apart, which is what gives the threshold its range. The helpers share no state and pass
 * everything by value or argument.
 */
#include "Diarizer/Offline/Clustering/AHCClustering.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Foundation/NumberFormatting.h"

namespace sonarelle {

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                        double threshold) const {
  const size_t count = embeddingFeatures.size();
  // The empty case must leave before front() is read. The two later exits cover input that offers
  // nothing to compare or merge.
  if (count == 0) return {};
  const size_t dimension = embeddingFeatures.front().size();
  if (dimension == 0) return std::vector<int>(count, 0);
  if (count == 1) return {0};

  const std::vector<double> normalized = normalizeFeatures(embeddingFeatures, dimension);
  // Joining n points down to one cluster takes n − 1 merges, with four doubles per merge. The cut
  // reads the first three: the two joined ids and the height.
  std::vector<double> merges(4 * (count - 1), 0.0);
  const int32_t status = fastcluster_compute_centroid_linkage(
      normalized.data(), count, dimension, merges.data(), merges.size());
  if (status != FASTCLUSTER_OK) {
    logger.error("fastcluster failed with status " + std::to_string(status));
    // The labels 0, 1, 2, … are already in order of first appearance, so this path needs no
    // renumbering.
    std::vector<int> singletons(count);
    std::iota(singletons.begin(), singletons.end(), 0);
    return singletons;
  }
  const double distanceThreshold = clampDistanceThreshold(threshold);
  return remapClusterIds(assignmentsFromDendrogram(merges, count, distanceThreshold));
}

std::vector<double> AHCClustering::normalizeFeatures(
    const std::vector<std::vector<double>>& embeddingFeatures, size_t dimension) {
  std::vector<double> flat(embeddingFeatures.size() * dimension, 0.0);
  for (size_t i = 0; i < embeddingFeatures.size(); ++i) {
    const std::vector<double>& embedding = embeddingFeatures[i];
    // A shorter embedding than the first would be read past its end; its missing values count
    // as zeros and extra values are ignored.
    const size_t available = std::min(embedding.size(), dimension);
    double squares = 0;
    for (size_t k = 0; k < available; ++k) squares += embedding[k] * embedding[k];
    // An all-zero embedding gets factor 0 and stays all zero instead of causing a division by
    // zero.
    const double factor = squares > 0 ? 1.0 / std::sqrt(squares) : 0.0;
    for (size_t k = 0; k < available; ++k) flat[i * dimension + k] = embedding[k] * factor;
  }
  return flat;
}

double AHCClustering::clampDistanceThreshold(double threshold) const {
  // NaN needs its own test because it compares false with both bounds and would pass the range
  // check below. With the 0 returned here, a cluster passes the cut only if its height is 0 or
  // less.
  if (std::isnan(threshold)) {
    logger.warning("Clustering threshold is NaN; disabling AHC merging");
    return 0;
  }
  if (threshold < 0 || threshold > 2) {
    logger.warning("Clustering threshold " + platform::NumberFormatting::description(threshold) +
                   " outside [0, 2]; clamping");
    return std::max(std::min(threshold, 2.0), 0.0);
  }
  return threshold;
}

std::vector<int> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& merges,
                                                          size_t count,
                                                          double distanceThreshold) {
  if (count < 1) return {};
  if (count == 1) return {0};
  // Ids below count are the input points, and count + step is the cluster made by that merge.
  // Three points give ids 0 to 4: points 0, 1 and 2, the first merge 3 and the root 4.
  const size_t ids = 2 * count - 1;
  // A child of −1 means none; the input points keep it, since merges fill only the entries from
  // count upwards.
  std::vector<long> left(ids, -1);
  std::vector<long> right(ids, -1);
  std::vector<double> height(ids, 0.0);
  for (size_t step = 0; step + 1 < count; ++step) {
    left[count + step] = static_cast<long>(merges[4 * step]);
    right[count + step] = static_cast<long>(merges[4 * step + 1]);
    height[count + step] = merges[4 * step + 2];
  }

  std::vector<int> labels(count, -1);
  int nextLabel = 0;
  // Every input point below `root` gets `label`.
  auto labelSubtree = [&](long root, int label) {
    // An explicit stack replaces recursion because a dendrogram that adds one point per merge is
    // almost as deep as the number of points.
    std::vector<long> pending{root};
    while (!pending.empty()) {
      const long id = pending.back();
      pending.pop_back();
      if (id < 0) continue;
      if (static_cast<size_t>(id) < count) {
        labels[static_cast<size_t>(id)] = label;
        continue;
      }
      pending.push_back(left[static_cast<size_t>(id)]);
      pending.push_back(right[static_cast<size_t>(id)]);
    }
  };

  // The walk goes down from the last merge, the root, which holds all the points.
  std::vector<long> stack{static_cast<long>(ids - 1)};
  while (!stack.empty()) {
    const long id = stack.back();
    stack.pop_back();
    if (id < 0) continue;
    const auto index = static_cast<size_t>(id);
    if (index < count) {
      if (labels[index] == -1) labels[index] = nextLabel++;
      continue;
    }
    // Testing from the top lets the first node within the threshold claim its whole subtree.
    // Centroid linkage can place a parent lower than its child: at threshold 0.5, a node of height
    // 0.5 stays whole even if a merge inside it has height 0.6.
    if (distanceThreshold >= height[index]) {
      labelSubtree(id, nextLabel++);
      continue;
    }
    // The right child is popped first, so label numbers follow the walk and not the input order.
    // That is why cluster() renumbers them afterwards.
    if (left[index] >= 0) stack.push_back(left[index]);
    if (right[index] >= 0) stack.push_back(right[index]);
  }
  // A point the walk did not reach gets a cluster of its own, so no −1 leaves this method.
  for (int& label : labels) {
    if (label == -1) label = nextLabel++;
  }
  return labels;
}

std::vector<int> AHCClustering::remapClusterIds(const std::vector<int>& labels) {
  std::unordered_map<int, int> numbers;
  std::vector<int> remapped;
  remapped.reserve(labels.size());
  for (int label : labels) {
    // The map's size is taken before the insertion, so a new label gets the next free number, and
    // a known label keeps its entry because emplace does not overwrite. Labels 2, 0, 2, 1 become
    // 0, 1, 0, 2.
    const auto [entry, inserted] = numbers.emplace(label, static_cast<int>(numbers.size()));
    remapped.push_back(entry->second);
  }
  return remapped;
}

}  // namespace sonarelle
