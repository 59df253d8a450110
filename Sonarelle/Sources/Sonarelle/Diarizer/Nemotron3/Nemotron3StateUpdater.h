// Nemotron3StateUpdater turns one chunk's model outputs into the chunk's 10 ms result and
// advances the streaming state the next chunk runs with: the chunk's valid embedding frames join
// the FIFO, an overflowing FIFO moves its oldest frames into the speaker cache, and an
// overflowing cache is compressed back to its capacity, keeping for each speaker the frames whose
// probabilities say most about that speaker, plus reserved silence slots.
//
// The updater holds no state of its own; it only reads its configuration and the model's
// learned silence embedding.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Records.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"

namespace sonarelle {

class Nemotron3StateUpdater {
 public:
  // `silenceEmbedding` fills disabled cache slots; its first preEncoderDims values are used.
  Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

  // update applies one chunk that was run with `state`. With S = numSpeakers, U = upsampleFactor,
  // m = state.spkcacheLength and f = state.fifoLength on entry:
  //   chunkEmbeddings     the chunk's embedding frames, preEncoderDims each, left context first
  //   chunkEncLength      encoder frames of the chunk holding real audio, left context included
  //   predictions         S probabilities per frame of the packed sequence: m cache frames, f
  //                       FIFO frames, then the chunk's frames
  //   highResPredictions  the same sequence at 10 ms, U frames per encoder frame
  //   lc, rc              left and right context encoder frames present in the chunk
  // Returns the U × V frames of the chunk's V valid core frames. Throws Nemotron3Error
  // (invalidState) before changing anything when a length of the state or a context is out of
  // range, an input is shorter than the rows it must supply, or the silence embedding is short.
  Nemotron3ChunkResult update(Nemotron3StreamingState& state,
                              std::span<const float> chunkEmbeddings, int chunkEncLength,
                              std::span<const float> predictions,
                              std::span<const float> highResPredictions, int lc, int rc) const;

  const Nemotron3Config& config() const { return config_; }
  const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }

 private:
  // The cache rows and their probabilities after compressing `frameCount` candidate rows.
  std::pair<std::vector<float>, std::vector<float>> compressSpkcache(
      std::span<const float> embs, std::span<const float> preds, int frameCount) const;
  std::vector<float> logPredScores(std::span<const float> preds, int frameCount) const;
  void disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                        int frameCount, int minPosScores) const;

  Nemotron3Config config_;
  std::vector<float> silenceEmbedding_;
};

}  // namespace sonarelle
