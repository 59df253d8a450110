/*
 * Builds an empty stream whose buffers already have room for their peak sizes, and empties one
 * that is finished with.
 */
#include "Diarizer/Sortformer/SortformerStreamingState.h"

#include <cstddef>

#include "Diarizer/Sortformer/SortformerConfig.h"

namespace sonarelle {

// The parentheses matter in the initialiser: braces would ask for a two-element vector.
SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(SortformerConfig::preEncoderDims, 0.0f) {
  constexpr auto dims = static_cast<std::size_t>(SortformerConfig::preEncoderDims);
  // reserve adds capacity only; both buffers keep size 0, in line with their zero lengths.
  spkcache.reserve(static_cast<std::size_t>(config.spkcacheLen + config.spkcacheUpdatePeriod) *
                   dims);
  fifo.reserve(static_cast<std::size_t>(config.fifoLen + config.chunkLen) * dims);
}

void SortformerStreamingState::cleanup() {
  spkcache = {};
  spkcacheLength = 0;
  spkcachePreds.reset();
  fifo = {};
  fifoLength = 0;
  fifoPreds.reset();
  meanSilenceEmbedding = {};
  silenceFrameCount = 0;
}

}  // namespace sonarelle
