// The Nemotron 3 diarizer's results: the 10 ms speaker probabilities of one chunk, and one timed
// stretch of one speaker slot.
#pragma once

#include <vector>

namespace sonarelle {

struct Nemotron3ChunkResult {
  std::vector<float> probabilities;  // frameCount × numSpeakers, frame-major
  int frameCount = 0;                // 10 ms output frames
  int numSpeakers = 0;

  bool operator==(const Nemotron3ChunkResult&) const = default;
};

struct Nemotron3Segment {
  int speakerIndex = 0;     // slot 0…7
  float startSeconds = 0;
  float endSeconds = 0;     // exclusive

  bool operator==(const Nemotron3Segment&) const = default;
};

}  // namespace sonarelle
