// AudioProcessingBuilder makes an audio processing instance from a configuration. Tests replace
// the factory behind it to see the configuration the wrapper chose, to process frames with a
// spy, or to make creation fail.
#pragma once

#include <functional>
#include <memory>

#include "AEC/AudioProcessing.h"

namespace sablewick::aec {

class AudioProcessingBuilder {
 public:
  // Makes an instance, or returns null when it cannot be made.
  using Factory = std::function<std::shared_ptr<AudioProcessing>(const AudioProcessing::Config&)>;

  AudioProcessingBuilder& SetConfig(const AudioProcessing::Config& config) {
    config_ = config;
    return *this;
  }
  // The instance for the configuration, or null when the library refuses it.
  std::shared_ptr<AudioProcessing> Create() const;

  // Replaces the factory of every builder and returns the one it replaced; an empty factory
  // puts the library's back. Not for use while instances are being made on other threads.
  static Factory setFactoryForTesting(Factory factory);

 private:
  AudioProcessing::Config config_;
};

}  // namespace sablewick::aec
