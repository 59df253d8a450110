// Nemotron3StreamingState is what the Nemotron 3 diarizer carries from one chunk to the next:
// the speaker cache and the FIFO of earlier pre-encoder embedding frames with their speaker
// probabilities. Arrays are frame-major and keep their full size for the state's life; the
// length fields say how many leading frames are valid.
#pragma once

#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"

namespace sonarelle {

struct Nemotron3StreamingState {
  // A fresh state: every array zero-filled at full size, nothing valid, not compressed.
  explicit Nemotron3StreamingState(const Nemotron3Config& config);

  bool operator==(const Nemotron3StreamingState&) const = default;

  std::vector<float> spkcache;       // spkcacheLen × preEncoderDims
  int spkcacheLength = 0;            // valid frames at the front of spkcache
  std::vector<float> spkcachePreds;  // spkcacheLen × numSpeakers, used once compressed
  bool spkcacheCompressed = false;   // true from the cache's first compression on
  std::vector<float> fifo;           // fifoLen × preEncoderDims, oldest first
  int fifoLength = 0;                // valid frames at the front of fifo
  std::vector<float> fifoPreds;      // fifoLen × numSpeakers
};

}  // namespace sonarelle
