// The offline pipeline's intermediate records, handed by value from one stage to the next: the
// segmentation of the whole file and of each streamed window, one embedding per window and local
// speaker, and what the preparation stage gives the clustering stage. Times are seconds from the
// start of the audio; frame indices count the frames of one analysis window from 0.
#pragma once

#include <memory>
#include <vector>

#include "Diarizer/Offline/Core/WindowMatrices.h"

namespace sonarelle {

class AudioSampleSource;

struct SegmentationOutput {
  // [window][frame][powerset class] log-probabilities of the segmentation model. Empty when
  // the producer kept only what reconstruction reads (the offline manager's preparation).
  WindowMatrices logProbs;
  // [window][frame][local speaker] activity from the powerset decoding: 1.0 active, 0.0 silent.
  WindowMatrices speakerWeights;
  int numChunks = 0;    // windows, the length of speakerWeights
  int numFrames = 0;    // frames per window
  int numSpeakers = 0;  // local speakers per window (3)
  std::vector<double> chunkOffsets;  // start of each window: first sample / sample rate
  double frameDuration = 0;          // window duration / numFrames
};

// One analysis window as streamed from segmentation to embedding extraction.
struct SegmentationChunk {
  int chunkIndex = 0;  // in emission order; window i of the SegmentationOutput
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  std::vector<std::vector<float>> logProbs;        // [frame][class]
  std::vector<std::vector<float>> speakerWeights;  // [frame][local speaker]
};

// One speaker embedding of one window and local speaker.
struct TimedEmbedding {
  int chunkIndex = 0;
  int speakerIndex = 0;  // 0, 1 or 2
  int startFrame = 0;    // first frame covered by the mask
  int endFrame = 0;      // last frame covered by the mask
  std::vector<float> frameWeights;  // the mask, one weight per frame of the window
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;  // PLDA features
};

// The preparation stage's result, consumed by the clustering stage.
struct PreparedDiarization {
  // Kept so that the clustering stage can embed arbitrary spans again.
  std::shared_ptr<AudioSampleSource> audioSource;
  SegmentationOutput segmentation;
  std::vector<TimedEmbedding> timedEmbeddings;  // in the embedding worker's order
  double audioLoadingSeconds = 0;
  double segmentationSeconds = 0;         // wall time of the segmentation worker
  double embeddingExtractionSeconds = 0;  // wall time of the embedding worker
  double prepareWallSeconds = 0;

  int embeddingCount() const { return static_cast<int>(timedEmbeddings.size()); }
  int segmentationChunkCount() const { return segmentation.numChunks; }
};

}  // namespace sonarelle
