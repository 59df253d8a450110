/*
 * Turns audio files, sample arrays, PCM buffers and sample buffers into one vector of float
 * samples at the target rate. Files and arrays are cut into chunks that streamResample pulls
 * through a mono converter, so a file is never held whole in its source format. Buffers go to
 * convertBuffer, which uses a converter for one or two channels and linearResample for more. All
 * converter loops follow one pattern: an input block hands over data or signals the end, and the
 * output is emptied into the result each round until the converter reports the end.
 */
#include "Shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include "Foundation/NumberFormatting.h"
#include "Foundation/URL.h"
#include "MediaIO/AVAudioConverter.h"
#include "MediaIO/AVAudioFile.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "MediaIO/CMSampleBuffer.h"
#include "Shared/AudioConverterError.h"
#include "Shared/ConverterInputState.h"

namespace sonarelle {

using platform::AVAudioCommonFormat;
using platform::AVAudioConverter;
using platform::AVAudioConverterInputStatus;
using platform::AVAudioConverterOutputStatus;
using platform::AVAudioFormat;
using platform::AVAudioFrameCount;
using platform::AVAudioPCMBuffer;

namespace {

// makeBuffer compares against this in 64 bits before narrowing, since a larger count would change
// its value in the cast.
constexpr std::int64_t kMaxFrameCount = std::numeric_limits<AVAudioFrameCount>::max();

// The last argument asks for separate channels, so channel 0 is one contiguous run of floats. The
// result is empty when the platform refuses the rate.
std::optional<AVAudioFormat> monoFloatFormat(double sampleRate) {
  return AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
}

// Throws rather than returning nothing, so a constructed AudioConverter always has a target
// format.
AVAudioFormat defaultTargetFormat(double sampleRate) {
  auto format = monoFloatFormat(sampleRate);
  if (!format) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
  return *format;
}

// Never returns null: a count out of range and a refused allocation both become
// failedToCreateBuffer.
std::shared_ptr<AVAudioPCMBuffer> makeBuffer(const AVAudioFormat& format, std::int64_t frames) {
  if (frames < 0 || frames > kMaxFrameCount) {
    throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
  }
  auto buffer = AVAudioPCMBuffer::make(format, static_cast<AVAudioFrameCount>(frames));
  if (!buffer) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
  return buffer;
}

// The rate conversion settings are made here, before the first convert call, so both resampling
// paths get the same highest quality.
std::unique_ptr<AVAudioConverter> makeMasteringConverter(const AVAudioFormat& from,
                                                         const AVAudioFormat& to) {
  auto converter = AVAudioConverter::make(from, to);
  if (!converter) throw AudioConverterError(AudioConverterError::Kind::failedToCreateConverter);
  converter->setSampleRateConverterAlgorithm(platform::AVSampleRateConverterAlgorithm::mastering);
  converter->setSampleRateConverterQuality(platform::AVAudioQuality::max);
  return converter;
}

// Appends the valid frames of the first channel and ignores any others. A buffer without float
// data adds nothing.
void appendChannel0(std::vector<float>& result, const AVAudioPCMBuffer& buffer) {
  if (!buffer.floatChannelData()) return;
  const float* data = buffer.floatChannelData()[0];
  result.insert(result.end(), data, data + buffer.frameLength());
}

// Rounds up, so 4096 frames from 44100 to 16000 Hz give 1486.08 and thus 1487. The number only
// sizes memory; the loops collect whatever the converter really produces.
std::int64_t expectedFrames(double destinationRate, double sourceRate, std::int64_t frames) {
  return static_cast<std::int64_t>(
      std::ceil(destinationRate / sourceRate * static_cast<double>(frames)));
}

}  // namespace

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_(defaultTargetFormat(sampleRate)), debug_(debug) {}

// Without a format the target is mono float at 16000 Hz.
AudioConverter::AudioConverter(const std::optional<AVAudioFormat>& targetFormat, bool debug)
    : targetFormat_(targetFormat ? *targetFormat : defaultTargetFormat(16000)), debug_(debug) {}

// Compares rate, channel count, sample type and interleaving; other properties of a format do not
// count.
bool AudioConverter::isTargetFormat(const AVAudioFormat& format) const {
  return format.sampleRate() == targetFormat_.sampleRate() &&
         format.channelCount() == targetFormat_.channelCount() &&
         format.commonFormat() == targetFormat_.commonFormat() &&
         format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::extractFloatArray(const AVAudioPCMBuffer& buffer) {
  std::vector<float> samples;
  appendChannel0(samples, buffer);
  return samples;
}

// nextChunk is called until it returns no value, which marks the end of the input. An empty vector
// is not an end. When the rates differ, a chunk may not be longer than maxChunkFrames, because it
// must fit the one reused input buffer.
std::vector<float> AudioConverter::streamResample(double sourceRate, double destinationRate,
                                                  std::int64_t expectedInputFrames,
                                                  std::int64_t maxChunkFrames,
                                                  const NextChunk& nextChunk) const {
  std::vector<float> result;
  // The lower bound of 0 keeps a negative estimate from becoming a huge unsigned size.
  result.reserve(static_cast<std::size_t>(
      std::max<std::int64_t>(0, expectedFrames(destinationRate, sourceRate, expectedInputFrames)) +
      4096));
  // At equal rates the chunks are joined unchanged and no converter is made.
  if (sourceRate == destinationRate) {
    while (auto chunk = nextChunk()) result.insert(result.end(), chunk->begin(), chunk->end());
    return result;
  }

  const auto sourceFormat = monoFloatFormat(sourceRate);
  const auto destinationFormat = monoFloatFormat(destinationRate);
  if (!sourceFormat || !destinationFormat) {
    throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
  }
  const auto converter = makeMasteringConverter(*sourceFormat, *destinationFormat);
  // At least one frame is allocated, even when maxChunkFrames is 0.
  const auto input = makeBuffer(*sourceFormat, std::max<std::int64_t>(1, maxChunkFrames));
  // Room for what one full chunk yields plus 4096 frames of slack: chunks of 4096 at 44100 Hz need
  // 1487 frames at 16000 Hz, so the buffer holds 5583.
  const auto output = makeBuffer(
      *destinationFormat, expectedFrames(destinationRate, sourceRate, maxChunkFrames) + 4096);

  ConverterInputState state;
  const platform::AVAudioConverterInputBlock block =
      [&](platform::AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
    // Set first, so every return of nullptr below tells the converter that the input is over; only
    // the path that delivers a chunk changes it.
    status = AVAudioConverterInputStatus::endOfStream;
    if (state.finished()) return nullptr;
    while (true) {
      std::optional<std::vector<float>> chunk;
      try {
        chunk = nextChunk();
      } catch (...) {
        // The exception is kept here and rethrown after convert returns, so it does not have to
        // pass through the converter.
        state.fail(std::current_exception());
        return nullptr;
      }
      if (!chunk) {
        state.finish();
        return nullptr;
      }
      if (chunk->empty()) continue;
      // Checked before the copy, which would otherwise write past the end of the input buffer.
      if (chunk->size() > input->frameCapacity() || !input->floatChannelData()) {
        state.fail(std::make_exception_ptr(
            AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer)));
        return nullptr;
      }
      // The same buffer is refilled for each chunk, so its contents hold only until the block is
      // called again.
      std::copy(chunk->begin(), chunk->end(), input->floatChannelData()[0]);
      input->setFrameLength(static_cast<AVAudioFrameCount>(chunk->size()));
      status = AVAudioConverterInputStatus::haveData;
      return input.get();
    }
  };

  while (true) {
    output->setFrameLength(0);
    std::shared_ptr<const platform::Error> error;
    const AVAudioConverterOutputStatus status = converter->convert(*output, &error, block);
    // Must come before the status is looked at: to the converter a failed input looks like an
    // ordinary end, and the truncated result would be returned as if complete.
    if (const std::exception_ptr failure = state.error()) std::rethrow_exception(failure);
    if (status == AVAudioConverterOutputStatus::error) {
      throw AudioConverterError::conversionFailed(error);
    }
    appendChannel0(result, *output);
    // Tested after appending, because the round that reports the end can still carry the last
    // frames.
    if (status == AVAudioConverterOutputStatus::endOfStream) break;
  }

  if (debug_) {
    // The divisor is at least 1, so an empty input does not divide by zero.
    const double ratio = static_cast<double>(result.size()) /
                         static_cast<double>(std::max<std::int64_t>(1, expectedInputFrames));
    logger_.debug("Audio resample: " + std::to_string(expectedInputFrames) + " samples \u2192 " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  platform::NumberFormatting::description(ratio));
  }
  return result;
}

std::vector<float> AudioConverter::resampleAudioFile(const platform::URL& fileURL) const {
  platform::AVAudioFile file(fileURL);
  const AVAudioFormat& format = file.processingFormat();
  const std::int64_t length = file.length();
  // About one second of audio, but at least 4096 frames: 8000 Hz gives 8000 frames and 2000 Hz
  // gives 4096.
  const std::int64_t chunk = std::max<std::int64_t>(4096, static_cast<std::int64_t>(format.sampleRate()));
  const auto buffer = makeBuffer(format, chunk);

  bool hasReadChunk = false;
  // Lives as long as the whole read, so its converter and output buffer can serve chunk after
  // chunk.
  MonoMixer mixer;
  const NextChunk nextChunk = [&]() -> std::optional<std::vector<float>> {
    const std::int64_t position = file.framePosition();
    if (position >= length) return std::nullopt;
    try {
      // The last read is cut to what remains: 100000 frames in chunks of 44100 are read as 44100,
      // 44100 and 11800.
      file.read(*buffer, static_cast<AVAudioFrameCount>(std::min(length - position, chunk)));
    } catch (...) {
      // A late failure ends the input with what was read; the first one is the caller's.
      if (hasReadChunk) return std::nullopt;
      throw;
    }
    // A read that yields nothing has to end the input. Returned as an empty chunk it would be
    // skipped and asked for again, without the position moving.
    if (buffer->frameLength() == 0) return std::nullopt;
    hasReadChunk = true;
    return extractMonoFloat32(*buffer, mixer);
  };
  return streamResample(format.sampleRate(), targetFormat_.sampleRate(), length, chunk, nextChunk);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::string& path) const {
  return resampleAudioFile(platform::URL::fileURL(path));
}

std::vector<float> AudioConverter::resample(std::vector<float> samples, double sampleRate) const {
  // The vector was taken by value, so unchanged samples are moved back to the caller without a
  // copy.
  if (samples.empty() || sampleRate == targetFormat_.sampleRate()) return samples;
  const auto count = static_cast<std::int64_t>(samples.size());
  return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate(),
                             std::min<std::int64_t>(count, kOutputSliceFrames));
}

// Cuts the array into slices for streamResample: 10 samples in slices of 4 go out as 4, 4 and 2.
// sliceFrames must be above 0, or the position would never advance.
std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples,
                                                       double sourceRate, double destinationRate,
                                                       std::int64_t sliceFrames) const {
  std::size_t position = 0;
  const auto slice = static_cast<std::size_t>(sliceFrames);
  const NextChunk nextChunk = [&]() -> std::optional<std::vector<float>> {
    if (position >= samples.size()) return std::nullopt;
    const std::size_t end = std::min(samples.size(), position + slice);
    std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(position),
                             samples.begin() + static_cast<std::ptrdiff_t>(end));
    position = end;
    return chunk;
  };
  return streamResample(sourceRate, destinationRate, static_cast<std::int64_t>(samples.size()),
                        sliceFrames, nextChunk);
}

std::vector<float> AudioConverter::resampleBuffer(const AVAudioPCMBuffer& buffer) const {
  // Samples already in the target format are copied from channel 0 without a converter.
  if (isTargetFormat(buffer.format())) return extractFloatArray(buffer);
  return convertBuffer(buffer, targetFormat_, kOutputSliceFrames);
}

// Takes no shortcut for a matching format; the copied buffer goes through convertBuffer in every
// case.
std::vector<float> AudioConverter::resampleSampleBuffer(
    const platform::CMSampleBuffer& sampleBuffer) const {
  const auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
  return convertBuffer(*buffer, targetFormat_, kOutputSliceFrames);
}

std::vector<float> AudioConverter::convertBuffer(const AVAudioPCMBuffer& buffer,
                                                 const AVAudioFormat& format,
                                                 int outputSliceFrames) const {
  // Three or more channels are averaged and interpolated by hand; the converter below sees only
  // one or two.
  if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

  const auto converter = makeMasteringConverter(buffer.format(), format);
  const std::int64_t expected =
      expectedFrames(format.sampleRate(), buffer.format().sampleRate(), buffer.frameLength());
  // Large enough for the expected frames plus slack, but limited to a slice, with 4096 as the
  // floor. With 1000 expected frames and a slice of 48000 it holds 5096. Longer results simply
  // take more rounds.
  const auto output = makeBuffer(
      format, std::max<std::int64_t>(4096, std::min<std::int64_t>(outputSliceFrames, expected + 4096)));
  std::vector<float> result;
  result.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, expected)));

  std::mutex mutex;
  bool given = false;
  const platform::AVAudioConverterInputBlock block =
      [&](platform::AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
    std::lock_guard lock(mutex);
    // The whole buffer is handed over at the first call and the end is signalled at the next;
    // without the flag the same audio would be fed in again and again. The mutex guards the flag
    // whichever thread calls the block.
    if (given) {
      status = AVAudioConverterInputStatus::endOfStream;
      return nullptr;
    }
    given = true;
    status = AVAudioConverterInputStatus::haveData;
    return &buffer;
  };
  while (true) {
    output->setFrameLength(0);
    std::shared_ptr<const platform::Error> error;
    const AVAudioConverterOutputStatus status = converter->convert(*output, &error, block);
    if (status == AVAudioConverterOutputStatus::error) {
      throw AudioConverterError::conversionFailed(error);
    }
    appendChannel0(result, *output);
    if (status == AVAudioConverterOutputStatus::endOfStream) break;
  }

  if (debug_) {
    const double ratio = static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength());
    logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples \u2192 " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  platform::NumberFormatting::description(ratio));
  }
  return result;
}

// Works in two passes, first averaging the channels to mono and then interpolating between
// neighbouring samples at the new rate. Of the target format only the rate is used.
std::vector<float> AudioConverter::linearResample(const AVAudioPCMBuffer& buffer,
                                                  const AVAudioFormat& format) const {
  float* const* channels = buffer.floatChannelData();
  if (!channels) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
  const std::size_t n = buffer.frameLength();
  const std::size_t channelCount = buffer.format().channelCount();
  const bool interleaved = buffer.format().isInterleaved();
  const float scale = 1.0f / static_cast<float>(channelCount);
  std::vector<float> mono(n);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channelCount; ++c) {
      // Interleaved data lies in one array, frame after frame: with 3 channels, channel 1 of frame
      // 2 is at index 7. Otherwise each channel has an array of its own.
      sum += interleaved ? channels[0][i * channelCount + c] : channels[c][i];
    }
    mono[i] = scale * sum;
  }

  const double bufferRate = buffer.format().sampleRate();
  if (bufferRate == format.sampleRate()) return mono;
  const double step = bufferRate / format.sampleRate();
  // A partial last sample is dropped: 10 frames from 48000 to 16000 Hz have a step of 3, and 3.33
  // becomes 3 samples, taken at positions 0, 3 and 6.
  const auto outputCount = static_cast<std::size_t>(static_cast<double>(n) / step);
  std::vector<float> out(outputCount, 0.0f);
  for (std::size_t i = 0; i < outputCount; ++i) {
    const double position = step * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(position);
    const auto frac = static_cast<float>(position - static_cast<double>(k));
    // From 8000 to 16000 Hz the step is 0.5, so output 5 lies at 2.5 and is the mean of samples 2
    // and 3. With 4 input samples, output 7 lies at 3.5, where there is no next sample, so the
    // last one is repeated.
    if (k + 1 < n) {
      out[i] = (1 - frac) * mono[k] + mono[k + 1] * frac;
    } else if (k + 1 == n) {
      out[i] = mono[k];
    }
  }

  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(channelCount) + " channels \u2192 mono, " +
                  platform::NumberFormatting::description(bufferRate) + "Hz \u2192 " +
                  platform::NumberFormatting::description(format.sampleRate()) + "Hz");
  }
  return out;
}

// Brings a buffer to mono float at its own rate, leaving the rate change to streamResample. A
// buffer already in that form is copied without touching the mixer.
std::vector<float> AudioConverter::extractMonoFloat32(const AVAudioPCMBuffer& buffer,
                                                     MonoMixer& mixer) {
  if (buffer.frameLength() == 0) return {};
  const AVAudioFormat& format = buffer.format();
  const bool isMonoFloat = format.channelCount() == 1 &&
                           format.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32 &&
                           !format.isInterleaved();
  if (isMonoFloat) return extractFloatArray(buffer);

  // The kept converter is reused only for the same input format and an output of sufficient
  // capacity. Comparing capacities rather than lengths means that a short last chunk needs no new
  // buffer.
  const bool fits = mixer.converter && mixer.converter->inputFormat() == format &&
                    mixer.output->frameCapacity() >= buffer.frameCapacity();
  if (!fits) {
    const auto mono = monoFloatFormat(format.sampleRate());
    if (!mono) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    // The rate stays, so the converter's rate settings do not matter here.
    mixer.converter = AVAudioConverter::make(format, *mono);
    if (!mixer.converter) throw AudioConverterError(AudioConverterError::Kind::failedToCreateConverter);
    mixer.output = makeBuffer(*mono, buffer.frameCapacity());
  }
  // The previous chunk ended with an end-of-stream signal, and the converter takes no further
  // input after that until it is reset.
  mixer.converter->reset();
  bool given = false;
  std::shared_ptr<const platform::Error> error;
  // One call is enough, since the rate does not change and the output can hold as many frames as
  // the input.
  const auto status = mixer.converter->convert(
      *mixer.output, &error,
      [&](platform::AVAudioPacketCount, AVAudioConverterInputStatus& inputStatus) -> const AVAudioPCMBuffer* {
        inputStatus = given ? AVAudioConverterInputStatus::endOfStream
                            : AVAudioConverterInputStatus::haveData;
        const bool first = !given;
        given = true;
        return first ? &buffer : nullptr;
      });
  if (status == AVAudioConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
  return extractFloatArray(*mixer.output);
}

std::shared_ptr<AVAudioPCMBuffer> AudioConverter::extractAVAudioPCMBuffer(
    const platform::CMSampleBuffer& sampleBuffer) const {
  const platform::AudioStreamBasicDescription* description =
      platform::CMAudioFormatDescriptionGetStreamBasicDescription(
          platform::CMSampleBufferGetFormatDescription(sampleBuffer));
  if (!description) throw AudioConverterError(AudioConverterError::Kind::sampleBufferFormatMissing);
  const auto format = AVAudioFormat::make(*description);
  if (!format) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);

  const std::int64_t frames = platform::CMSampleBufferGetNumSamples(sampleBuffer);
  // The copy below takes a 32-bit count, so a larger one is refused before any memory is
  // allocated. A negative count is refused by makeBuffer.
  if (frames > std::numeric_limits<std::int32_t>::max()) {
    throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
  }
  auto buffer = makeBuffer(*format, frames);
  // The copy receives only the buffer list, so the number of valid frames has to be set on the
  // buffer itself.
  buffer->setFrameLength(static_cast<AVAudioFrameCount>(frames));
  // With no frames the copy is skipped and an empty buffer is returned.
  if (frames > 0) {
    const platform::OSStatus status = platform::CMSampleBufferCopyPCMDataIntoAudioBufferList(
        sampleBuffer, 0, static_cast<std::int32_t>(frames), buffer->mutableAudioBufferList());
    if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
  }
  return buffer;
}

}  // namespace sonarelle
