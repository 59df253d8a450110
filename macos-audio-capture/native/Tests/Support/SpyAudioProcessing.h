// SpyAudioProcessing stands in for the audio processing library in tests: it records the
// configuration it was made with and every frame and delay it receives, and writes capture
// frames back through a transform the test chooses (unchanged by default). Install it with
// SpyAudioProcessing::Installation, which puts the library back when it ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "AEC/AudioProcessing.h"
#include "AEC/AudioProcessingBuilder.h"

namespace sablewick::testing {

class SpyAudioProcessing : public aec::AudioProcessing {
 public:
  // Rewrites one processed capture frame in place.
  using Transform = std::function<void(std::vector<float>& frame)>;

  int ProcessStream(const float* const* src, const aec::StreamConfig& input_config,
                    const aec::StreamConfig& output_config, float* const* dest) override {
    std::lock_guard lock(mutex_);
    std::vector<float> frame(src[0], src[0] + input_config.num_frames());
    captureFrames_.push_back(frame);
    sameBuffer_ = sameBuffer_ && src[0] == dest[0];
    sameConfig_ = sameConfig_ && input_config.num_frames() == output_config.num_frames();
    if (transform_) transform_(frame);
    std::copy(frame.begin(), frame.end(), dest[0]);
    return 0;
  }

  int ProcessReverseStream(const float* const* src, const aec::StreamConfig& input_config,
                           const aec::StreamConfig& /*output_config*/,
                           float* const* /*dest*/) override {
    std::lock_guard lock(mutex_);
    reverseFrames_.emplace_back(src[0], src[0] + input_config.num_frames());
    return 0;
  }

  int set_stream_delay_ms(int delay) override {
    std::lock_guard lock(mutex_);
    delays_.push_back(delay);
    return 0;
  }

  void setTransform(Transform transform) {
    std::lock_guard lock(mutex_);
    transform_ = std::move(transform);
  }
  std::vector<std::vector<float>> captureFrames() const {
    std::lock_guard lock(mutex_);
    return captureFrames_;
  }
  std::vector<std::vector<float>> reverseFrames() const {
    std::lock_guard lock(mutex_);
    return reverseFrames_;
  }
  std::vector<int> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  // Every capture frame was processed in place with one format for input and output.
  bool processedInPlace() const {
    std::lock_guard lock(mutex_);
    return sameBuffer_ && sameConfig_;
  }

  // Makes every audio processing instance a spy (or, with `fail`, makes creation fail) while
  // it lives; the instances made and their configurations are kept.
  class Installation {
   public:
    explicit Installation(bool fail = false) {
      previous_ = aec::AudioProcessingBuilder::setFactoryForTesting(
          [this, fail](
              const aec::AudioProcessing::Config& config) -> std::shared_ptr<aec::AudioProcessing> {
            std::lock_guard lock(mutex_);
            configs_.push_back(config);
            if (fail) return nullptr;
            spies_.push_back(std::make_shared<SpyAudioProcessing>());
            return spies_.back();
          });
    }
    ~Installation() { aec::AudioProcessingBuilder::setFactoryForTesting(std::move(previous_)); }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    std::vector<aec::AudioProcessing::Config> configs() const {
      std::lock_guard lock(mutex_);
      return configs_;
    }
    // The spy made last.
    std::shared_ptr<SpyAudioProcessing> spy() const {
      std::lock_guard lock(mutex_);
      return spies_.empty() ? nullptr : spies_.back();
    }

   private:
    aec::AudioProcessingBuilder::Factory previous_;
    mutable std::mutex mutex_;
    std::vector<aec::AudioProcessing::Config> configs_;
    std::vector<std::shared_ptr<SpyAudioProcessing>> spies_;
  };

 private:
  mutable std::mutex mutex_;
  Transform transform_;
  std::vector<std::vector<float>> captureFrames_;
  std::vector<std::vector<float>> reverseFrames_;
  std::vector<int> delays_;
  bool sameBuffer_ = true;
  bool sameConfig_ = true;
};

}  // namespace sablewick::testing
