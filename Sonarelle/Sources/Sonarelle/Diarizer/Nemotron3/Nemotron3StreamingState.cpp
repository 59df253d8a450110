/*
 * Allocates the cache and FIFO arrays of a fresh state at the full sizes the config gives, while
 * the lengths and the compressed flag keep their in-class defaults.
 */
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"

#include <cstddef>

namespace sonarelle {

namespace {

std::size_t sizeOf(int frames, int valuesPerFrame) {
  // Both factors are widened before multiplying, so the product cannot overflow int.
  return static_cast<std::size_t>(frames) * static_cast<std::size_t>(valuesPerFrame);
}

}  // namespace

Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(sizeOf(config.spkcacheLen, Nemotron3Config::preEncoderDims)),
      spkcachePreds(sizeOf(config.spkcacheLen, Nemotron3Config::numSpeakers)),
      fifo(sizeOf(config.fifoLen, Nemotron3Config::preEncoderDims)),
      fifoPreds(sizeOf(config.fifoLen, Nemotron3Config::numSpeakers)) {}

}  // namespace sonarelle
