/*
 * Serves fixed-size, overlapping windows from one float vector. Appends extend the end, while pops
 * copy nothing and only move head_ on by whole chunks. The last contextFloats_ of a window stay
 * unread, so the next window opens with them. A returned view points into the vector, so it must
 * be used before the next append or reset.
 */
#include "Diarizer/LS-EEND/StreamingChunkQueue.h"

#include "Foundation/Precondition.h"

namespace sonarelle {

StreamingChunkQueue::StreamingChunkQueue(int chunkLength, int leftContextLength,
                                         int rightContextLength, int stride) {
  platform::precondition(chunkLength >= 1 && leftContextLength >= 0 && stride >= 1 &&
                             leftContextLength + rightContextLength >= 0,
                         "a chunk queue needs a positive chunk and a non-negative context");
  stride_ = static_cast<std::size_t>(stride);
  contextFloats_ = stride_ * static_cast<std::size_t>(leftContextLength + rightContextLength);
  chunkFloats_ = stride_ * static_cast<std::size_t>(chunkLength);
  paddedChunkFloats_ = chunkFloats_ + contextFloats_;
  leftContextFloats_ = stride_ * static_cast<std::size_t>(leftContextLength);
  buffer_.reserve(2 * paddedChunkFloats_);
  buffer_.assign(leftContextFloats_, 0.0f);
}

void StreamingChunkQueue::append(std::span<const float> values) {
  // Compaction waits until storage would run out, then shifts the unread floats to the front; if
  // they still don't fit, the insert reallocates.
  if (buffer_.capacity() < buffer_.size() + values.size() && head_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), values.begin(), values.end());
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
  if (!hasChunk()) return std::nullopt;
  const std::span<const float> window(buffer_.data() + head_, paddedChunkFloats_);
  head_ += chunkFloats_;
  return window;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
  if (!hasChunk()) return std::nullopt;
  // hasChunk() guarantees at least one chunk here. With chunk 10 and context 4, 37 unread floats
  // give 3 chunks, a 34-float window and 7 left unread.
  const std::size_t chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
  const std::span<const float> window(buffer_.data() + head_,
                                      chunks * chunkFloats_ + contextFloats_);
  head_ += chunks * chunkFloats_;
  return window;
}

void StreamingChunkQueue::reset() {
  head_ = 0;
  buffer_.clear();
  buffer_.insert(buffer_.end(), leftContextFloats_, 0.0f);
}

int StreamingChunkQueue::readyChunks() const {
  const std::size_t unread = unreadFloats();
  // A new queue with left context 5 and right 3 holds 5 floats of the 8 needed; without this test
  // the unsigned subtraction would wrap to a huge count.
  if (unread < contextFloats_) return 0;
  return static_cast<int>((unread - contextFloats_) / chunkFloats_);
}

}  // namespace sonarelle
