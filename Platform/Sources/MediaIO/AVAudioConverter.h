// AVAudioConverter turns audio of one format into another: sample type, channel count and rate.
// It is pull-based: each convert() call fills the output buffer, asking the input block for more
// input whenever it has used up what it was given, until the buffer is full, the input runs dry
// or the input has ended and everything is flushed.
//
//   auto converter = AVAudioConverter::make(fileFormat, mono16k);
//   auto status = converter->convert(*output, &error, [&](AVAudioPacketCount, auto& inputStatus) {
//     ... fill `input`; inputStatus = AVAudioConverterInputStatus::haveData; return input.get();
//   });
//
// The output is 32-bit float, or signed 16-bit integers rounded to the nearest value and clipped
// to full scale. Channels are kept as they are or mixed to one channel as the mean of all
// channels. Rates are converted by a band-limited resampler at its very high
// quality whatever the quality settings say; the settings are kept so callers can set them.
// One converter serves one thread at a time; the input block runs on the calling thread, inside
// convert().
#pragma once

#include <functional>
#include <memory>

#include "Foundation/Error.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"

namespace platform {

enum class AVAudioConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class AVAudioConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

enum class AVSampleRateConverterAlgorithm { normal, mastering, minimumPhase };

namespace AVAudioQuality {
inline constexpr int min = 0;
inline constexpr int low = 0x20;
inline constexpr int medium = 0x40;
inline constexpr int high = 0x60;
inline constexpr int max = 0x7F;
}  // namespace AVAudioQuality

// Asked for input with a hint of the frames wanted. It sets the status and, with haveData,
// returns a buffer in the converter's input format; the converter has taken what it needs from
// it before it asks again, so the block may refill one buffer every time.
using AVAudioConverterInputBlock = std::function<const AVAudioPCMBuffer*(
    AVAudioPacketCount inNumberOfPackets, AVAudioConverterInputStatus& outStatus)>;

class AVAudioConverter {
 public:
  // A converter, or null when it cannot convert between the formats: the output must be 32-bit
  // float or signed 16-bit, with as many channels as the input, or one.
  static std::unique_ptr<AVAudioConverter> make(const AVAudioFormat& fromFormat,
                                                const AVAudioFormat& toFormat);
  ~AVAudioConverter();
  AVAudioConverter(const AVAudioConverter&) = delete;
  AVAudioConverter& operator=(const AVAudioConverter&) = delete;

  const AVAudioFormat& inputFormat() const { return inputFormat_; }
  const AVAudioFormat& outputFormat() const { return outputFormat_; }

  AVSampleRateConverterAlgorithm sampleRateConverterAlgorithm() const { return algorithm_; }
  void setSampleRateConverterAlgorithm(AVSampleRateConverterAlgorithm algorithm) {
    algorithm_ = algorithm;
  }
  int sampleRateConverterQuality() const { return quality_; }
  void setSampleRateConverterQuality(int quality) { quality_ = quality; }

  // Fills `outputBuffer` (in the output format) from its start and sets its frame length.
  // Returns haveData when the buffer is full, inputRanDry when the block answered noDataNow,
  // endOfStream once the block has answered endOfStream and every frame has been delivered, and
  // error (with `outError` set, when given) when a buffer does not match its format or the
  // resampler fails. After endOfStream every call returns endOfStream with no frames.
  AVAudioConverterOutputStatus convert(AVAudioPCMBuffer& outputBuffer,
                                       std::shared_ptr<const Error>* outError,
                                       const AVAudioConverterInputBlock& inputBlock);

  // Forgets buffered input and the end of the input, so the converter can start a new stream.
  void reset();

 private:
  struct Resampler;
  AVAudioConverter(const AVAudioFormat& fromFormat, const AVAudioFormat& toFormat);
  void takeInput(const AVAudioPCMBuffer& input);
  // Moves converted frames into `output` at `written`; returns the frames added.
  AVAudioFrameCount drain(float* output, AVAudioFrameCount room, bool flushing);

  AVAudioFormat inputFormat_;
  AVAudioFormat outputFormat_;
  AVSampleRateConverterAlgorithm algorithm_ = AVSampleRateConverterAlgorithm::normal;
  int quality_ = AVAudioQuality::high;
  std::unique_ptr<Resampler> resampler_;
  // Input already in the output's channel layout, interleaved, waiting to be converted.
  std::vector<float> pending_;
  std::size_t pendingOffset_ = 0;  // frames of pending_ already used
  bool inputEnded_ = false;
  bool flushed_ = false;
  // Interleaved output, kept when the output buffer is not interleaved.
  std::vector<float> scratch_;
};

}  // namespace platform
