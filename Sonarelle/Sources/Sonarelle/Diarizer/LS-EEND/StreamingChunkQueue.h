// StreamingChunkQueue is a flat float buffer with a read cursor that hands out overlapping
// windows of fixed size: each window is one chunk with its left and right context, and the
// cursor moves on by one chunk. It starts with the left context as zeros. Values are frames of
// `stride` floats (1 for audio samples, nMels for mel frames); every count below is in floats.
//
// Consumed floats are dropped lazily, when an append would otherwise outgrow the buffer's
// storage, so a long stream keeps a bounded buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace sonarelle {

class StreamingChunkQueue {
 public:
  // Lengths in frames. Preconditions: chunkLength ≥ 1, leftContextLength ≥ 0, stride ≥ 1 and
  // leftContextLength + rightContextLength ≥ 0 (the right context may be negative).
  StreamingChunkQueue(int chunkLength, int leftContextLength, int rightContextLength, int stride);

  void append(std::span<const float> values);
  // popNextChunk returns the next window (paddedChunkFloats floats) and advances by one chunk;
  // nothing while fewer floats are unread. The view lasts until the queue next changes.
  std::optional<std::span<const float>> popNextChunk();
  // popAllChunks returns one window over every whole chunk ready (n chunks plus the context)
  // and advances by n chunks; nothing while not one chunk is ready.
  std::optional<std::span<const float>> popAllChunks();
  // reset empties the queue (keeping its storage) and writes the left context zeros again.
  void reset();

  int readyChunks() const;
  std::size_t unreadFloats() const { return buffer_.size() - head_; }
  bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }
  bool isEmpty() const { return buffer_.empty(); }

  std::size_t stride() const { return stride_; }
  std::size_t contextFloats() const { return contextFloats_; }
  std::size_t chunkFloats() const { return chunkFloats_; }
  std::size_t paddedChunkFloats() const { return paddedChunkFloats_; }
  std::size_t leftContextFloats() const { return leftContextFloats_; }
  std::size_t head() const { return head_; }
  // The storage the buffer holds now, in floats.
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  std::size_t stride_;
  std::size_t contextFloats_;
  std::size_t chunkFloats_;
  std::size_t paddedChunkFloats_;
  std::size_t leftContextFloats_;
  std::size_t head_ = 0;
  std::vector<float> buffer_;
};

}  // namespace sonarelle
