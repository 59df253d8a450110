// LFM3AudioRope is one rotary position table of the backbone's attention layers: the inverse
// frequency of each of the headDim / 2 dimension pairs. Pairs from `pairs` on have frequency 0
// and stay unrotated. A plain value.
#pragma once

#include <vector>

namespace sonarelle {

struct LFM3AudioRope {
  int headDim = 0;
  std::vector<float> invFreq;  // headDim / 2 entries; empty when headDim < 2

  LFM3AudioRope() = default;
  // Entry i is 1 / theta^(2i / headDim) in single precision for i < pairs, else 0.
  LFM3AudioRope(double theta, int pairs, int headDim);
};

}  // namespace sonarelle
