// SortformerStreamingState is the memory one Sortformer stream carries from chunk to chunk: a
// speaker cache and a FIFO of pre-encoder embedding frames (frame-major, preEncoderDims values a
// frame) with the model's speaker probabilities for them (numSpeakers values a frame), and the
// running mean of the embeddings of frames judged silent. SortformerStateUpdater keeps it
// consistent: each array holds its length × width values, and after every update the FIFO and
// the cache fit their capacities.
#pragma once

#include <optional>
#include <vector>

namespace sonarelle {

class SortformerConfig;

struct SortformerStreamingState {
  // An empty stream: no cache or FIFO frames, no probabilities, a silence mean of preEncoderDims
  // zeros. Reserves the buffers' peak sizes, (spkcacheLen + spkcacheUpdatePeriod) frames of cache
  // and (fifoLen + chunkLen) frames of FIFO, so steady-state updates do not reallocate.
  explicit SortformerStreamingState(const SortformerConfig& config);

  // cleanup releases the storage: every array empty (the silence mean too, so an update refuses
  // the state), lengths and the silence count 0, no probabilities.
  void cleanup();

  std::vector<float> spkcache;  // speaker-cache embeddings
  int spkcacheLength = 0;       // frames in spkcache
  // Probabilities of the cache frames; none until the cache first needs compression.
  std::optional<std::vector<float>> spkcachePreds;
  std::vector<float> fifo;  // FIFO embeddings
  int fifoLength = 0;       // frames in fifo
  // Probabilities of the FIFO frames; none until the first update.
  std::optional<std::vector<float>> fifoPreds;
  std::vector<float> meanSilenceEmbedding;  // preEncoderDims values while in use
  int silenceFrameCount = 0;                // frames averaged into meanSilenceEmbedding
};

}  // namespace sonarelle
