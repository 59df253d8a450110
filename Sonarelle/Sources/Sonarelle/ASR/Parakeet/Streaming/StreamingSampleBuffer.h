// StreamingSampleBuffer holds the 16 kHz samples a chunked streaming recogniser has received and
// not yet let go, and hands them out a chunk at a time: whole chunks while audio arrives, the rest
// padded to one chunk at the end. It takes no lock: its owner holds its state lock around every
// call.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace sonarelle {

class StreamingSampleBuffer {
 public:
  void append(std::span<const float> samples);
  void appendSilence(std::size_t count);

  // A copy of the first `length` samples; none while fewer are buffered.
  std::optional<std::vector<float>> firstChunk(std::size_t length) const;
  // Pads a buffer holding less than `length` samples with zeros up to it, and returns a copy of
  // the first `length`; none when the buffer is empty. The padding stays until dropped.
  std::optional<std::vector<float>> paddedChunk(std::size_t length);
  // Lets go of the first `count` samples, or of all when fewer are buffered.
  void drop(std::size_t count);
  void clear() { samples_.clear(); }

  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }

 private:
  std::vector<float> samples_;
};

}  // namespace sonarelle
