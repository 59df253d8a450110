/*
 * Checks and describes linear PCM formats. A stream description is first tested for a layout the
 * buffers can hold, then passed to the other make(), which checks rate and channels, so both
 * routes apply the same limits. streamDescription() goes the opposite way and writes a description
 * that make() accepts back.
 */
#include "MediaIO/AVAudioFormat.h"

#include <cmath>

#include "Foundation/NumberFormatting.h"

namespace platform {

namespace {

// Needs both the flags and the width to match: signed 16-bit is Int16, but signed 24-bit has no
// common format and gives nullopt.
std::optional<AVAudioCommonFormat> commonFormatOf(const AudioStreamBasicDescription& d) {
  const bool isFloat = (d.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool isSigned = (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0;
  if (isFloat && d.mBitsPerChannel == 32) return AVAudioCommonFormat::pcmFormatFloat32;
  if (isFloat && d.mBitsPerChannel == 64) return AVAudioCommonFormat::pcmFormatFloat64;
  // Floats of other widths stop here, so the widths below are tested for signed integers alone.
  if (isFloat || !isSigned) return std::nullopt;
  if (d.mBitsPerChannel == 16) return AVAudioCommonFormat::pcmFormatInt16;
  if (d.mBitsPerChannel == 32) return AVAudioCommonFormat::pcmFormatInt32;
  return std::nullopt;
}

const char* commonFormatName(AVAudioCommonFormat format) {
  switch (format) {
    case AVAudioCommonFormat::pcmFormatFloat32: return "Float32";
    case AVAudioCommonFormat::pcmFormatFloat64: return "Float64";
    case AVAudioCommonFormat::pcmFormatInt16: return "Int16";
    case AVAudioCommonFormat::pcmFormatInt32: return "Int32";
    case AVAudioCommonFormat::otherFormat: break;
  }
  return "Other";
}

}  // namespace

std::optional<AVAudioFormat> AVAudioFormat::make(AVAudioCommonFormat commonFormat,
                                                 double sampleRate, AVAudioChannelCount channels,
                                                 bool interleaved) {
  if (commonFormat == AVAudioCommonFormat::otherFormat) return std::nullopt;
  // The finite test is needed for NaN, which would pass `sampleRate <= 0` as false.
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels == 0) return std::nullopt;
  return AVAudioFormat(commonFormat, sampleRate, channels, interleaved);
}

std::optional<AVAudioFormat> AVAudioFormat::make(const AudioStreamBasicDescription& d) {
  if (d.mFormatID != kAudioFormatLinearPCM) return std::nullopt;
  if ((d.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) return std::nullopt;
  if (d.mFramesPerPacket != 1 || d.mChannelsPerFrame == 0) return std::nullopt;
  const auto commonFormat = commonFormatOf(d);
  if (!commonFormat) return std::nullopt;
  // The flag marks the deinterleaved layout, so a description without it is interleaved.
  const bool interleaved = (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  const std::uint32_t sampleBytes = d.mBitsPerChannel / 8;
  // In a deinterleaved description the byte counts cover one channel: stereo Float32 has 4 bytes
  // per frame, against 8 when interleaved.
  const std::uint32_t frameBytes = interleaved ? sampleBytes * d.mChannelsPerFrame : sampleBytes;
  // An exact match turns away samples padded to a wider slot, which would be read at the wrong
  // step.
  if (d.mBytesPerFrame != frameBytes || d.mBytesPerPacket != frameBytes) return std::nullopt;
  return make(*commonFormat, d.mSampleRate, d.mChannelsPerFrame, interleaved);
}

std::uint32_t AVAudioFormat::bytesPerSample() const {
  switch (commonFormat_) {
    case AVAudioCommonFormat::pcmFormatInt16: return 2;
    case AVAudioCommonFormat::pcmFormatFloat64: return 8;
    // Float32 and Int32 both take 4 bytes.
    default: return 4;
  }
}

AudioStreamBasicDescription AVAudioFormat::streamDescription() const {
  AudioStreamBasicDescription d;
  d.mSampleRate = sampleRate_;
  d.mFormatID = kAudioFormatLinearPCM;
  const bool isFloat = commonFormat_ == AVAudioCommonFormat::pcmFormatFloat32 ||
                       commonFormat_ == AVAudioCommonFormat::pcmFormatFloat64;
  d.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                   kAudioFormatFlagIsPacked |
                   (interleaved_ ? 0u : kAudioFormatFlagIsNonInterleaved);
  // Derived from bytesPerSample(), so the width agrees with the byte counts below, as make()
  // demands.
  d.mBitsPerChannel = bytesPerSample() * 8;
  d.mChannelsPerFrame = channelCount_;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = interleaved_ ? bytesPerSample() * channelCount_ : bytesPerSample();
  // Linear PCM has one frame per packet, so both sizes are equal.
  d.mBytesPerPacket = d.mBytesPerFrame;
  return d;
}

std::string AVAudioFormat::description() const {
  std::string rate = NumberFormatting::description(sampleRate_);
  // A whole rate loses its decimals, 48000.0 becoming 48000, while 22050.5 stays as it is. The
  // result reads like "2 ch, 48000 Hz, Float32, interleaved".
  if (rate.size() > 2 && rate.ends_with(".0")) rate.resize(rate.size() - 2);
  return std::to_string(channelCount_) + " ch, " + rate + " Hz, " +
         commonFormatName(commonFormat_) + ", " + (interleaved_ ? "interleaved" : "deinterleaved");
}

}  // namespace platform
