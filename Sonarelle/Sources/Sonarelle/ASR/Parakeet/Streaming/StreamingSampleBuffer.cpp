/*
 * Queues samples at the back and hands out copies of the front. Reading a chunk does not consume
 * it; the caller moves on with drop.
 */
#include "ASR/Parakeet/Streaming/StreamingSampleBuffer.h"

#include <algorithm>

namespace sonarelle {

void StreamingSampleBuffer::append(std::span<const float> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void StreamingSampleBuffer::appendSilence(std::size_t count) { samples_.resize(samples_.size() + count, 0.0f); }

std::optional<std::vector<float>> StreamingSampleBuffer::firstChunk(std::size_t length) const {
  if (samples_.size() < length) return std::nullopt;
  return std::vector<float>(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(length));
}

std::optional<std::vector<float>> StreamingSampleBuffer::paddedChunk(std::size_t length) {
  if (samples_.empty()) return std::nullopt;
  // The maximum keeps a longer queue from being cut. With length 500, 300 samples gain 200 zeros
  // that stay queued, while 800 remain 800.
  samples_.resize(std::max(samples_.size(), length), 0.0f);
  return firstChunk(length);
}

void StreamingSampleBuffer::drop(std::size_t count) {
  // Clamped, so a count beyond the queue empties it.
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(std::min(count, samples_.size())));
}

}  // namespace sonarelle
