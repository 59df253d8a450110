// Sample sources for the long-audio planning tests: audio of chosen loudness per frame, and
// sources that record or fail their reads. Loudness is written as ±level alternating, so every
// frame (1,280 samples, an even count) has an RMS of exactly `level` and an energy of
// 1,280 · level².
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Foundation/Error.h"
#include "Shared/ArrayAudioSampleSource.h"
#include "Shared/AudioSampleSource.h"

namespace sonarelle::testing {

// `count` samples of ±level.
std::vector<float> constantRmsSamples(std::int64_t count, float level);
// Frame k holds ±levels[k]; the frames are 1,280 samples, the last one `lastFrameSamples` long
// when given.
std::vector<float> frameLevelSamples(const std::vector<float>& levels,
                                     std::int64_t lastFrameSamples = 1280);
std::shared_ptr<ArrayAudioSampleSource> arraySource(std::vector<float> samples);

// One copySamples call.
struct SampleRead {
  std::int64_t offset = 0;
  std::int64_t count = 0;
};

// Passes reads to `inner` and keeps a record of them; safe to read from several threads.
class RecordingSampleSource : public AudioSampleSource {
 public:
  explicit RecordingSampleSource(std::shared_ptr<const AudioSampleSource> inner);

  std::int64_t sampleCount() const override { return inner_->sampleCount(); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  std::vector<SampleRead> reads() const;

 private:
  std::shared_ptr<const AudioSampleSource> inner_;
  mutable std::mutex mutex_;
  mutable std::vector<SampleRead> reads_;
};

// The platform error a FailingSampleSource throws: domain "TdtTests.SampleRead", the read's
// number as its code, described as "read <k> failed".
platform::Error sampleReadError(int read);

// Answers like `inner` except that its `failingRead`-th read (counted from 1) throws
// sampleReadError(failingRead) and writes nothing.
class FailingSampleSource : public AudioSampleSource {
 public:
  FailingSampleSource(std::shared_ptr<const AudioSampleSource> inner, int failingRead);

  std::int64_t sampleCount() const override { return inner_->sampleCount(); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

 private:
  std::shared_ptr<const AudioSampleSource> inner_;
  int failingRead_;
  mutable std::mutex mutex_;
  mutable int reads_ = 0;
};

}  // namespace sonarelle::testing
