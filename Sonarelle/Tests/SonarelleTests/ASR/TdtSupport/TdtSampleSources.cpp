/*
 * Builds audio of known loudness per frame and wraps sample sources to observe or break their
 * reads. The two wrappers share one pattern: a const copySamples updates its bookkeeping under a
 * mutex, then forwards to the inner source with the lock released, so forwarded reads can overlap.
 */
#include "TdtSampleSources.h"

#include <string>

#include "Foundation/Error.h"

namespace sonarelle::testing {

std::vector<float> constantRmsSamples(std::int64_t count, float level) {
  std::vector<float> samples(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 == 0 ? level : -level;
  return samples;
}

std::vector<float> frameLevelSamples(const std::vector<float>& levels,
                                     std::int64_t lastFrameSamples) {
  constexpr std::int64_t kFrame = 1280;
  std::vector<float> samples;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    // Levels {0.1, 0.2} with a last frame of 300 give 1,580 samples; a single level gets the last
    // frame's length.
    const std::int64_t count = k + 1 == levels.size() ? lastFrameSamples : kFrame;
    const std::vector<float> frame = constantRmsSamples(count, levels[k]);
    samples.insert(samples.end(), frame.begin(), frame.end());
  }
  return samples;
}

std::shared_ptr<ArrayAudioSampleSource> arraySource(std::vector<float> samples) {
  return std::make_shared<ArrayAudioSampleSource>(std::move(samples));
}

RecordingSampleSource::RecordingSampleSource(std::shared_ptr<const AudioSampleSource> inner)
    : inner_(std::move(inner)) {}

void RecordingSampleSource::copySamples(float* destination, std::int64_t offset,
                                        std::int64_t count) const {
  {
    const std::lock_guard lock(mutex_);
    // Recorded before forwarding, so a read that throws in the inner source is still listed.
    // Concurrent reads appear in the order they took the lock.
    reads_.push_back({offset, count});
  }
  inner_->copySamples(destination, offset, count);
}

std::vector<SampleRead> RecordingSampleSource::reads() const {
  const std::lock_guard lock(mutex_);
  return reads_;
}

platform::Error sampleReadError(int read) {
  return platform::Error("TdtTests.SampleRead", read, "read " + std::to_string(read) + " failed");
}

FailingSampleSource::FailingSampleSource(std::shared_ptr<const AudioSampleSource> inner,
                                         int failingRead)
    : inner_(std::move(inner)), failingRead_(failingRead) {}

void FailingSampleSource::copySamples(float* destination, std::int64_t offset,
                                      std::int64_t count) const {
  int read = 0;
  {
    const std::lock_guard lock(mutex_);
    // Numbering under the lock gives concurrent reads distinct numbers, so a single one matches
    // failingRead_.
    read = ++reads_;
  }
  // Throws before touching the destination. Later reads carry higher numbers and go through, so a
  // retry reaches the inner source; a failingRead_ of 0 matches no read, as numbering starts at 1.
  if (read == failingRead_) throw sampleReadError(read);
  inner_->copySamples(destination, offset, count);
}

}  // namespace sonarelle::testing
