// StreamingUpdateResult is what one Sortformer streaming update yields: the speaker
// probabilities of the chunk's core frames, which later chunks never change, and of its
// look-ahead frames, which the next chunk revises. Both are frame-major, numSpeakers values a
// frame.
#pragma once

#include <vector>

namespace sonarelle {

struct StreamingUpdateResult {
  // Precondition: numSpeakers >= 1.
  StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative,
                        int numSpeakers);

  // Whole frames of each list (integer division).
  int confirmedFrameCount() const;
  int tentativeFrameCount() const;

  std::vector<float> confirmed;
  std::vector<float> tentative;
  int numSpeakers;
};

}  // namespace sonarelle
