// SortformerFeatureLoader holds the log-mel frames of a whole recording (centre padding, the
// streaming front end's settings) and hands them out as model chunks: a core of chunkLen output
// frames with up to chunkLeftContext frames before it and chunkRightContext after it, in mel
// frames. Chunks are not padded: the first has no left context and the last little or no right
// context; the model step fills its input with zeros.
//
//   SortformerFeatureLoader loader(config, samples);
//   while (auto chunk = loader.next()) run(chunk->chunkFeatures, chunk->chunkLength, …);
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace sonarelle {

class SortformerConfig;

class SortformerFeatureLoader {
 public:
  struct Chunk {
    std::vector<float> chunkFeatures;  // the chunk's mel frames, frame-major, melFeatures a frame
    int chunkLength = 0;               // mel frames in chunkFeatures
    int leftOffset = 0;                // mel frames of left context in front of the core
    int rightOffset = 0;               // mel frames of look-ahead behind the core
  };

  // Computes the features of `audio` (16 kHz mono) at once. Throws SortformerError
  // (configurationError "chunkLen must be at least 1") for a configuration whose core was set
  // below one frame after construction, which would give no step to advance by.
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

  // The number of chunks the recording yields: the mel frames divided by the core, rounded up.
  int numChunks() const { return numChunks_; }

  // next returns the next chunk and moves past its core; nothing once the frames are exhausted.
  std::optional<Chunk> next();

 private:
  int numChunks_ = 0;
  int lc_;           // left context, mel frames
  int rc_;           // right context, mel frames
  int chunkLen_;     // core, mel frames
  int melFeatures_;  // values per frame
  std::vector<float> featSeq_;
  int featLength_ = 0;     // valid frames in featSeq_
  int featSeqLength_ = 0;  // frames of the padded sequence as the front end reports it
  int startFeat_ = 0;      // first core frame of the next chunk
  int endFeat_ = 0;        // end of the last core handed out
};

}  // namespace sonarelle
