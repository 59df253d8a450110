// The face of the audio processing library that the echo-canceller wrapper uses: a processing
// instance that takes 10 ms float frames of the capture stream (the microphone) and of the reverse
// stream (what the machine plays), told the delay between them. Its names and configuration
// members are the library's own, so the wrapper reads as it would against the library itself;
// AudioProcessingBuilder makes the instance over the library installed on this platform.
#pragma once

#include <cstddef>

namespace sablewick::aec {

// The format of one stream: sample rate, channels, and the 10 ms frame length that follows.
class StreamConfig {
 public:
  explicit StreamConfig(int sample_rate_hz = 0, std::size_t num_channels = 0)
      : sample_rate_hz_(sample_rate_hz), num_channels_(num_channels) {}

  int sample_rate_hz() const { return sample_rate_hz_; }
  std::size_t num_channels() const { return num_channels_; }
  std::size_t num_frames() const {
    return sample_rate_hz_ > 0 ? static_cast<std::size_t>(sample_rate_hz_ / 100) : 0;
  }

 private:
  int sample_rate_hz_;
  std::size_t num_channels_;
};

class AudioProcessing {
 public:
  // What the instance runs. Every member not listed keeps the library's default: gain
  // controllers, transient suppression, pre-amplifier and capture level adjustment off,
  // mono render and capture.
  struct Config {
    struct EchoCanceller {
      bool enabled = false;
      // The lighter canceller for mobile devices instead of the full one.
      bool mobile_mode = false;
      // A running full canceller filters out the low end of the capture stream even when
      // high_pass_filter is off.
      bool enforce_high_pass_filtering = true;
    } echo_canceller;
    struct HighPassFilter {
      bool enabled = false;
    } high_pass_filter;
    struct NoiseSuppression {
      enum Level { kLow, kModerate, kHigh, kVeryHigh };
      bool enabled = false;
      Level level = kModerate;
    } noise_suppression;
  };

  virtual ~AudioProcessing() = default;

  // Processes one 10 ms frame of the capture stream, deinterleaved floats in [-1, 1], from
  // `src` into `dest` (which may be `src`). Returns 0 or the library's error code; on an error
  // `dest` is left as it was.
  virtual int ProcessStream(const float* const* src, const StreamConfig& input_config,
                            const StreamConfig& output_config, float* const* dest) = 0;
  // Analyses one 10 ms frame of the reverse stream, the echo reference.
  virtual int ProcessReverseStream(const float* const* src, const StreamConfig& input_config,
                                   const StreamConfig& output_config, float* const* dest) = 0;
  // The delay in milliseconds from a reverse frame to the capture frame holding its echo, for
  // the next ProcessStream.
  virtual int set_stream_delay_ms(int delay) = 0;
};

}  // namespace sablewick::aec
