// AVAudioFormat describes uncompressed audio: the sample type (the common format), the rate,
// the channel count and whether channels are interleaved. Buffers, files and converters are
// made with one; it is an immutable value.
#pragma once

#include <optional>
#include <string>

#include "MediaIO/CoreAudioTypes.h"

namespace platform {

enum class AVAudioCommonFormat : int {
  otherFormat = 0,
  pcmFormatFloat32 = 1,
  pcmFormatFloat64 = 2,
  pcmFormatInt16 = 3,
  pcmFormatInt32 = 4,
};

class AVAudioFormat {
 public:
  // The format, or nothing when the common format is otherFormat, the rate is not positive and
  // finite, or there are no channels.
  static std::optional<AVAudioFormat> make(AVAudioCommonFormat commonFormat, double sampleRate,
                                           AVAudioChannelCount channels, bool interleaved);
  // The format of a linear PCM description: little-endian 32- or 64-bit float, or signed packed
  // 16- or 32-bit integers, one frame per packet. Nothing for any other description.
  static std::optional<AVAudioFormat> make(const AudioStreamBasicDescription& description);

  double sampleRate() const { return sampleRate_; }
  AVAudioChannelCount channelCount() const { return channelCount_; }
  AVAudioCommonFormat commonFormat() const { return commonFormat_; }
  bool isInterleaved() const { return interleaved_; }

  // Bytes of one sample of one channel.
  std::uint32_t bytesPerSample() const;
  AudioStreamBasicDescription streamDescription() const;
  // A readable summary, for example "2 ch, 44100 Hz, Float32, deinterleaved".
  std::string description() const;

  friend bool operator==(const AVAudioFormat&, const AVAudioFormat&) = default;

 private:
  AVAudioFormat(AVAudioCommonFormat commonFormat, double sampleRate, AVAudioChannelCount channels,
                bool interleaved)
      : commonFormat_(commonFormat),
        sampleRate_(sampleRate),
        channelCount_(channels),
        interleaved_(interleaved) {}

  AVAudioCommonFormat commonFormat_;
  double sampleRate_;
  AVAudioChannelCount channelCount_;
  bool interleaved_;
};

}  // namespace platform
