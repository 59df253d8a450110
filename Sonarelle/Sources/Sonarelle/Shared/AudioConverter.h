// AudioConverter turns audio of any shape the platform reads (a file, a sample array at some
// rate, a PCM buffer or a sample buffer) into one array of mono 32-bit float samples at its
// target rate. Every recogniser and auxiliary model passes its input through one before feature
// extraction. Conversions stream: files are read and resampled one chunk (one second, at least
// 4096 frames) at a time and long arrays are fed in slices of 1,048,576 frames.
//
// A converter has no mutable state: one instance may serve several threads at once, and every
// call makes its own platform converter and buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MediaIO/AVAudioFormat.h"
#include "Shared/AppLogger.h"

namespace platform {
class AVAudioConverter;
class AVAudioPCMBuffer;
class AVAudioFile;
class URL;
struct CMSampleBuffer;
}  // namespace platform

namespace sonarelle {

class AudioConverter {
 public:
  // The slice of whole-buffer conversions and sample arrays, in frames.
  static constexpr int kOutputSliceFrames = 1048576;

  // Converts to 32-bit float, mono, non-interleaved at `sampleRate` Hz. Precondition: the rate
  // is positive and finite.
  explicit AudioConverter(double sampleRate = 16000, bool debug = false);
  // Converts to `targetFormat`, or to 32-bit float mono non-interleaved 16 kHz without one.
  AudioConverter(const std::optional<platform::AVAudioFormat>& targetFormat, bool debug);

  const platform::AVAudioFormat& targetFormat() const { return targetFormat_; }
  bool debug() const { return debug_; }

  // The whole file at the target rate, mono. Open errors and a failure of the first read are
  // the platform's own errors; a read that fails later ends the input there. Other failures
  // throw AudioConverterError.
  std::vector<float> resampleAudioFile(const platform::URL& fileURL) const;
  std::vector<float> resampleAudioFile(const std::string& path) const;
  // Mono `samples` at `sampleRate`, resampled to the target rate; returned unchanged when the
  // rates are equal or there are no samples.
  std::vector<float> resample(std::vector<float> samples, double sampleRate) const;
  // Channel 0 as it is when the buffer is already in the target format, else convertBuffer.
  std::vector<float> resampleBuffer(const platform::AVAudioPCMBuffer& buffer) const;
  std::vector<float> resampleSampleBuffer(const platform::CMSampleBuffer& sampleBuffer) const;
  // Channel 0 of the whole buffer converted to `format`. Buffers of three or more channels are
  // mixed down and resampled linearly; others go through the platform converter, whose output
  // buffer holds at most `outputSliceFrames` frames (never fewer than 4096) per call.
  std::vector<float> convertBuffer(const platform::AVAudioPCMBuffer& buffer,
                                   const platform::AVAudioFormat& format,
                                   int outputSliceFrames) const;
  // A new PCM buffer holding a copy of the sample buffer's frames.
  std::shared_ptr<platform::AVAudioPCMBuffer> extractAVAudioPCMBuffer(
      const platform::CMSampleBuffer& sampleBuffer) const;

 private:
  using NextChunk = std::function<std::optional<std::vector<float>>()>;

  bool isTargetFormat(const platform::AVAudioFormat& format) const;
  static std::vector<float> extractFloatArray(const platform::AVAudioPCMBuffer& buffer);
  // The channel mixer of one file's chunks, kept from chunk to chunk: made anew for every chunk,
  // its buffers would be allocated and released once a second of audio.
  struct MonoMixer {
    std::unique_ptr<platform::AVAudioConverter> converter;
    std::shared_ptr<platform::AVAudioPCMBuffer> output;
  };
  static std::vector<float> extractMonoFloat32(const platform::AVAudioPCMBuffer& buffer,
                                               MonoMixer& mixer);
  std::vector<float> linearResample(const platform::AVAudioPCMBuffer& buffer,
                                    const platform::AVAudioFormat& format) const;
  std::vector<float> streamResample(double sourceRate, double destinationRate,
                                    std::int64_t expectedInputFrames, std::int64_t maxChunkFrames,
                                    const NextChunk& nextChunk) const;
  std::vector<float> resampleWithAVAudio(const std::vector<float>& samples, double sourceRate,
                                         double destinationRate, std::int64_t sliceFrames) const;

  AppLogger logger_{"AudioConverter"};
  platform::AVAudioFormat targetFormat_;
  bool debug_;
};

}  // namespace sonarelle
