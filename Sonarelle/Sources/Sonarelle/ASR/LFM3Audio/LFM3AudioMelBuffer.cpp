/*
 * Joins and cuts mel buffers one bin at a time, because in this layout a change in the frame count
 * moves the start of each bin after the first.
 */
#include "ASR/LFM3Audio/LFM3AudioMelBuffer.h"

#include <algorithm>
#include <cstddef>

#include "Foundation/Precondition.h"

namespace sonarelle {

void LFM3AudioMelBuffer::append(const LFM3AudioMelBuffer& other) {
  if (other.frames <= 0) return;
  const int total = frames + other.frames;
  // Joining 2 and 3 frames moves bin 1 from index 2 to index 5, so the values go into new storage.
  std::vector<float> joined(static_cast<std::size_t>(kMelBins) * total);
  for (std::size_t m = 0; m < kMelBins; ++m) {
    const auto row = joined.begin() + static_cast<std::ptrdiff_t>(m * total);
    const auto own = data.begin() + static_cast<std::ptrdiff_t>(m * frames);
    const auto theirs = other.data.begin() + static_cast<std::ptrdiff_t>(m * other.frames);
    std::copy(theirs, theirs + other.frames, std::copy(own, own + frames, row));
  }
  // Replaced only after all the copies, so a buffer can be appended to itself.
  data = std::move(joined);
  frames = total;
}

LFM3AudioMelBuffer LFM3AudioMelBuffer::columns(int start, int end) const {
  platform::precondition(0 <= start && start <= end && end <= frames,
                         "mel columns must lie within the buffer");
  LFM3AudioMelBuffer slice;
  slice.frames = end - start;
  slice.data.resize(static_cast<std::size_t>(kMelBins) * slice.frames);
  for (std::size_t m = 0; m < kMelBins; ++m) {
    const auto row = data.begin() + static_cast<std::ptrdiff_t>(m * frames);
    std::copy(row + start, row + end, slice.data.begin() + static_cast<std::ptrdiff_t>(m * slice.frames));
  }
  return slice;
}

}  // namespace sonarelle
