// Helpers that the speaker records and the speaker utilities share for embedding histories: the
// normalised mean of a set of embeddings and the newest entries of an over-long history.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "Diarizer/Clustering/Speaker.h"
#include "Diarizer/Offline/Utils/VDSPOperations.h"

namespace sonarelle::EmbeddingHistory {

// normalizedMean is the normalised element-wise mean of the embeddings (`embeddingOf(item)`) that
// are as long as the first one; others are skipped. Nothing for no items or an empty first one.
template <typename Items, typename Projection>
std::optional<std::vector<float>> normalizedMean(const Items& items, Projection embeddingOf) {
  if (items.empty()) return std::nullopt;
  const std::size_t dimension = embeddingOf(*items.begin()).size();
  if (dimension == 0) return std::nullopt;
  std::vector<float> sum(dimension, 0.0f);
  std::size_t count = 0;
  for (const auto& item : items) {
    const std::vector<float>& embedding = embeddingOf(item);
    if (embedding.size() != dimension) continue;
    for (std::size_t i = 0; i < dimension; ++i) sum[i] += embedding[i];
    ++count;
  }
  for (float& value : sum) value /= static_cast<float>(count);
  return VDSPOperations::l2Normalize(sum);
}

// newest keeps the `capacity` newest entries, newest first; a stable sort keeps entries of equal
// time in their order.
inline std::vector<RawEmbedding> newest(std::vector<RawEmbedding> history, std::size_t capacity) {
  std::stable_sort(history.begin(), history.end(),
                   [](const RawEmbedding& a, const RawEmbedding& b) {
                     return a.timestamp > b.timestamp;
                   });
  if (history.size() > capacity) history.erase(history.begin() + capacity, history.end());
  return history;
}

}  // namespace sonarelle::EmbeddingHistory
