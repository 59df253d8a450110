/*
 * Folds encoder rows into token embeddings in one pass, carrying a single accumulator and a
 * running integral from row to row. A row that crosses the threshold is split between two tokens,
 * and a closing tail step may emit one more embedding.
 */
#include "ASR/Paraformer/ParaformerCif.h"

#include <algorithm>
#include <cstddef>

#include "ASR/Paraformer/ParaformerConfig.h"

namespace sonarelle::ParaformerCif {

FireResult integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                         const std::vector<float>& alphas) {
  const std::size_t width = encRows.empty() ? static_cast<std::size_t>(ParaformerConfig::encoderDim)
                                            : encRows.front().size();
  const std::size_t frames = std::min(encRows.size(), alphas.size());
  FireResult result;
  std::vector<float> accumulator(width, 0.0f);
  float integral = 0.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    const float weight = alphas[i];
    const std::vector<float>& row = encRows[i];
    const std::size_t used = std::min(width, row.size());
    integral += weight;
    if (integral < ParaformerConfig::cifThreshold) {
      for (std::size_t d = 0; d < used; ++d) accumulator[d] += weight * row[d];
      continue;
    }
    // With an integral of 0.75 and a weight of 0.5 the sum is 1.25, so remainder and part are both
    // 0.25 and the row is shared equally by the two tokens.
    const float remainder = integral - ParaformerConfig::cifThreshold;
    const float part = weight - remainder;
    for (std::size_t d = 0; d < used; ++d) accumulator[d] += part * row[d];
    result.embeds.push_back(accumulator);
    result.fireFrames.push_back(static_cast<int>(i));
    std::fill(accumulator.begin(), accumulator.end(), 0.0f);
    for (std::size_t d = 0; d < used; ++d) accumulator[d] = remainder * row[d];
    integral = remainder;
  }
  integral += ParaformerConfig::cifTailThreshold;
  // A leftover of 0.6 reaches 1.05 and fires; 0.5 reaches only 0.95, and its accumulated rows are
  // dropped.
  if (integral >= ParaformerConfig::cifThreshold) {
    result.embeds.push_back(accumulator);
    result.fireFrames.push_back(static_cast<int>(frames));
  }
  return result;
}

}  // namespace sonarelle::ParaformerCif
