// LFM3AudioMelBuffer holds log-mel frames of the recogniser: 128 mel rows by `frames` 10 ms
// columns, row-major by mel bin (bin m of frame t at m × frames + t). The front end makes them,
// the live recogniser joins and cuts them, the encoder planner consumes them. A plain value.
#pragma once

#include <vector>

namespace sonarelle {

struct LFM3AudioMelBuffer {
  static constexpr int kMelBins = 128;

  std::vector<float> data;  // kMelBins × frames values
  int frames = 0;

  // append puts `other`'s frames after this buffer's, row by row.
  void append(const LFM3AudioMelBuffer& other);
  // columns is frames start ..< end of every row. Precondition: 0 ≤ start ≤ end ≤ frames.
  LFM3AudioMelBuffer columns(int start, int end) const;

  bool operator==(const LFM3AudioMelBuffer&) const = default;
};

}  // namespace sonarelle
