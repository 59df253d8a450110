#include "Diarizer/Sortformer/SortformerSpeakerStitcher.h"

#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

namespace sonarelle::SortformerSpeakerStitcher {

namespace {

// Visits every permutation of `slots` from `depth` on, in place, by swapping each later entry
// into position `depth` in turn; the visiting order decides ties, so it must not change.
template <class Visit>
void permute(std::vector<int>& slots, std::size_t depth, const Visit& visit) {
  if (depth == slots.size()) {
    visit(slots);
    return;
  }
  for (std::size_t i = 0; depth + i < slots.size(); ++i) {
    if (i > 0) std::swap(slots[depth], slots[depth + i]);
    permute(slots, depth + 1, visit);
    if (i > 0) std::swap(slots[depth], slots[depth + i]);
  }
}

}  // namespace

std::vector<int> alignment(std::span<const float> global, std::span<const float> window,
                           int frames, int numSpeakers) {
  if (numSpeakers <= 0) return {};
  const auto S = static_cast<std::size_t>(numSpeakers);
  std::vector<int> identity(S);
  std::iota(identity.begin(), identity.end(), 0);
  if (frames < 1) return identity;
  const std::size_t needed = static_cast<std::size_t>(frames) * S;
  if (global.size() < needed || window.size() < needed) return identity;

  // score[i × S + j]: how much running slot i and window slot j speak together.
  std::vector<float> score(S * S, 0.0f);
  for (std::size_t f = 0; f < static_cast<std::size_t>(frames); ++f) {
    const float* running = global.data() + f * S;
    const float* own = window.data() + f * S;
    for (std::size_t i = 0; i < S; ++i) {
      const float g = running[i];
      if (g == 0.0f) continue;
      for (std::size_t j = 0; j < S; ++j) score[i * S + j] += g * own[j];
    }
  }

  std::vector<int> best = identity;
  float bestScore = std::numeric_limits<float>::lowest();
  std::vector<int> candidate = identity;
  permute(candidate, 0, [&](const std::vector<int>& p) {
    float total = 0.0f;
    for (std::size_t i = 0; i < S; ++i) total += score[i * S + static_cast<std::size_t>(p[i])];
    if (total > bestScore) {
      bestScore = total;
      best = p;
    }
  });

  // best[k] is the window slot matched to running slot k; the caller wants the reverse.
  std::vector<int> mapping = identity;
  for (std::size_t k = 0; k < S; ++k) mapping[static_cast<std::size_t>(best[k])] = static_cast<int>(k);
  return mapping;
}

}  // namespace sonarelle::SortformerSpeakerStitcher
