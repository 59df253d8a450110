// ArrayAudioSampleSource serves samples that are already in memory.
#pragma once

#include <vector>

#include "Shared/AudioSampleSource.h"

namespace sonarelle {

struct ArrayAudioSampleSource : AudioSampleSource {
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}

  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  std::vector<float> samples;
};

}  // namespace sonarelle
