/*
 * Maps the wrapper's configuration onto the webrtc-audio-processing library and forwards frames
 * and delays to it. Creation happens in two steps: the delay options go in when the library
 * instance is created, then its components are switched on or off one by one. The configured
 * instance is handed to an adapter that owns it and keeps no other state: stream formats are
 * converted on each call, and the library's return codes pass through unchanged.
 */
#include "AEC/WebRTCAudioProcessing.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace sablewick::aec {

namespace {

webrtc::NoiseSuppression::Level libraryLevel(
    AudioProcessing::Config::NoiseSuppression::Level level) {
  switch (level) {
    case AudioProcessing::Config::NoiseSuppression::kLow:
      return webrtc::NoiseSuppression::kLow;
    case AudioProcessing::Config::NoiseSuppression::kModerate:
      return webrtc::NoiseSuppression::kModerate;
    case AudioProcessing::Config::NoiseSuppression::kHigh:
      return webrtc::NoiseSuppression::kHigh;
    case AudioProcessing::Config::NoiseSuppression::kVeryHigh:
      return webrtc::NoiseSuppression::kVeryHigh;
  }
  // Reached only by a value outside the four enumerators, which then gets the level that is also
  // the configuration's default.
  return webrtc::NoiseSuppression::kModerate;
}

webrtc::StreamConfig libraryStream(const StreamConfig& config) {
  return webrtc::StreamConfig(config.sample_rate_hz(), static_cast<int>(config.num_channels()));
}

class WebRTCAudioProcessing : public AudioProcessing {
 public:
  explicit WebRTCAudioProcessing(std::unique_ptr<webrtc::AudioProcessing> library)
      : library_(std::move(library)) {}

  int ProcessStream(const float* const* src, const StreamConfig& input_config,
                    const StreamConfig& output_config, float* const* dest) override {
    return library_->ProcessStream(src, libraryStream(input_config), libraryStream(output_config),
                                   dest);
  }

  int ProcessReverseStream(const float* const* src, const StreamConfig& input_config,
                           const StreamConfig& output_config, float* const* dest) override {
    return library_->ProcessReverseStream(src, libraryStream(input_config),
                                          libraryStream(output_config), dest);
  }

  int set_stream_delay_ms(int delay) override { return library_->set_stream_delay_ms(delay); }

 private:
  std::unique_ptr<webrtc::AudioProcessing> library_;
};

}  // namespace

std::shared_ptr<AudioProcessing> makeWebRTCAudioProcessing(const AudioProcessing::Config& config) {
  // The newer canceller finds the echo delay itself and models long echo tails. The delay-agnostic
  // mode and the extended filter (128 ms instead of 48 ms) are this library's means to the same
  // end: without them an echo arriving more than about 40 ms after the reported delay, or before
  // its reference, is not cancelled at all.
  webrtc::Config libraryConfig;
  // Set takes ownership of the object it is given, so neither option is deleted here.
  libraryConfig.Set<webrtc::DelayAgnostic>(
      new webrtc::DelayAgnostic(config.echo_canceller.enabled));
  libraryConfig.Set<webrtc::ExtendedFilter>(
      new webrtc::ExtendedFilter(config.echo_canceller.enabled));
  std::unique_ptr<webrtc::AudioProcessing> library(webrtc::AudioProcessing::Create(libraryConfig));
  if (!library) return nullptr;

  const auto& canceller = config.echo_canceller;
  // The two cancellers exclude each other: enabled with mobile_mode gives full false and mobile
  // true, and a disabled canceller gives false for both.
  bool fullCanceller = canceller.enabled && !canceller.mobile_mode;
  bool mobileCanceller = canceller.enabled && canceller.mobile_mode;
  // With the default enforcement flag a full canceller turns the filter on even when
  // high_pass_filter is off; the mobile one gets it only on explicit request.
  bool highPass =
      config.high_pass_filter.enabled || (fullCanceller && canceller.enforce_high_pass_filtering);
  const auto& suppression = config.noise_suppression;
  // The chain stops at the first call that fails and leaves the later components untouched. Such a
  // half-configured instance never reaches the caller: the null return below destroys it.
  bool configured =
      library->echo_cancellation()->Enable(fullCanceller) == webrtc::AudioProcessing::kNoError &&
      library->echo_control_mobile()->Enable(mobileCanceller) ==
          webrtc::AudioProcessing::kNoError &&
      library->high_pass_filter()->Enable(highPass) == webrtc::AudioProcessing::kNoError &&
      library->noise_suppression()->set_level(libraryLevel(suppression.level)) ==
          webrtc::AudioProcessing::kNoError &&
      library->noise_suppression()->Enable(suppression.enabled) ==
          webrtc::AudioProcessing::kNoError;
  if (!configured) return nullptr;
  return std::make_shared<WebRTCAudioProcessing>(std::move(library));
}

}  // namespace sablewick::aec
