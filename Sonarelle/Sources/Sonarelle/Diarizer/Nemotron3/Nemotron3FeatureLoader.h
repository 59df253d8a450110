// Nemotron3FeatureLoader cuts the model's chunks out of log-mel features computed for a whole
// recording at once: each chunk is a core of chunkLen encoder frames with as much left and right
// context as the recording allows, zero-padded to the model's full chunk length. Cores follow one
// another without overlap; the right context of one chunk is the core of the next. Use it once
// per recording.
#pragma once

#include <optional>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"

namespace sonarelle {

// One chunk as the model runner takes it; lengths and offsets are mel frames.
struct Nemotron3MelChunk {
  std::vector<float> features;  // chunkMelFrames × melFeatures, frame-major, zero-padded
  int length = 0;               // frames holding real audio, left context included
  int leftOffset = 0;           // left-context frames before the core
  int rightOffset = 0;          // right-context frames after the core

  bool operator==(const Nemotron3MelChunk&) const = default;
};

class Nemotron3FeatureLoader {
 public:
  // `featSeq` holds frame-major features, melFeatures values a frame; chunks are cut from its
  // first `featLength` frames (missing ones read as zeros), and reported lengths stop at
  // `featSeqLength` frames of real audio.
  Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq,
                         int featLength, int featSeqLength);

  // The next chunk; nothing once the recording is exhausted.
  std::optional<Nemotron3MelChunk> next();

  int startFeat() const { return startFeat_; }

 private:
  int lcMel_;
  int rcMel_;
  int coreMel_;
  int melFeatures_;
  int capacityMel_;
  std::vector<float> featSeq_;
  int featLength_;
  int featSeqLength_;
  int startFeat_ = 0;
};

}  // namespace sonarelle
