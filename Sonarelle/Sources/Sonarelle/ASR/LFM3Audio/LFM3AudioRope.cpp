/*
 * Computes the inverse frequencies once, in the constructor and in float throughout; entries from
 * pairs on keep the 0 that assign gave them.
 */
#include "ASR/LFM3Audio/LFM3AudioRope.h"

#include <cmath>

namespace sonarelle {

LFM3AudioRope::LFM3AudioRope(double theta, int pairs, int headDim) : headDim(headDim) {
  if (headDim < 2) return;
  invFreq.assign(static_cast<std::size_t>(headDim / 2), 0.0f);
  for (int i = 0; i < headDim / 2 && i < pairs; ++i) {
    invFreq[static_cast<std::size_t>(i)] =
        1.0f / std::pow(static_cast<float>(theta), static_cast<float>(2 * i) / static_cast<float>(headDim));
  }
}

}  // namespace sonarelle
