// AudioSampleSource gives the whole-file engines random access to mono 32-bit float samples at a
// known rate without a decoded copy of the file in memory. Sources are immutable: any number of
// threads may read one at once.
#pragma once

#include <cstdint>

namespace sonarelle {

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;

  virtual std::int64_t sampleCount() const = 0;
  // Copies up to `count` samples from sample `offset` on into the first entries of
  // `destination`, and never writes past what it copies. A negative offset counts as 0 without
  // shortening the copy; an offset at or past the end, or a count below 1, copies nothing.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

// The part of a copySamples request that a source of `sampleCount` samples serves.
struct SampleSpan {
  std::int64_t start = 0;
  std::int64_t count = 0;  // 0 when nothing is copied
};
SampleSpan clampedSampleSpan(std::int64_t sampleCount, std::int64_t offset, std::int64_t count);

}  // namespace sonarelle
