/*
 * Conversion here runs in three stages driven by the loop in convert(). takeInput() turns each
 * buffer from the input block into interleaved floats in the output's channel layout, drain()
 * passes them through soxr or copies them when the rates match, and a closing step stores the
 * result as the output's sample type and layout. Unused input, the end-of-input mark and the
 * resampler's own history outlive a call, so a stream can be spread over many output buffers;
 * reset() clears them between streams.
 */
#include "MediaIO/AVAudioConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "MediaIO/MediaIOError.h"

namespace platform {

// Owns the soxr handle, so a converter dropped halfway through make() still releases it.
struct AVAudioConverter::Resampler {
  soxr_t handle = nullptr;
  ~Resampler() {
    if (handle) soxr_delete(handle);
  }
};

namespace {

// Stores channel `channel` of `input` as floats at out[f × outStride], or adds it there; integers
// are scaled to [-1, 1).
template <class Sample>
void spread(const Sample* data, std::size_t step, float scale, std::size_t frames, float* out,
            std::size_t outStride, bool add) {
  for (std::size_t f = 0; f < frames; ++f) {
    const float value = static_cast<float>(data[f * step]) * scale;
    out[f * outStride] = add ? out[f * outStride] + value : value;
  }
}

void spreadChannel(const AVAudioPCMBuffer& input, std::size_t channel, float* out,
                   std::size_t outStride, bool add) {
  const bool interleaved = input.format().isInterleaved();
  // Interleaved audio has one plane, where the channel is an offset into the frame; otherwise each
  // channel has its own plane. With a stride of 2, channel 1 of frame 3 is sample 3 × 2 + 1 = 7 of
  // plane 0.
  const std::size_t buffer = interleaved ? 0 : channel;
  const std::size_t first = interleaved ? channel : 0;
  const std::size_t step = input.stride();
  const std::size_t frames = input.frameLength();
  switch (input.format().commonFormat()) {
    case AVAudioCommonFormat::pcmFormatFloat32:
      return spread(input.floatChannelData()[buffer] + first, step, 1.0f, frames, out, outStride, add);
    case AVAudioCommonFormat::pcmFormatFloat64:
      return spread(input.float64ChannelData()[buffer] + first, step, 1.0f, frames, out, outStride, add);
    case AVAudioCommonFormat::pcmFormatInt16:
      return spread(input.int16ChannelData()[buffer] + first, step, 1.0f / 32768.0f, frames, out,
                    outStride, add);
    // A float has 24 significant bits, so the lowest bits of a large 32-bit sample are rounded
    // away.
    case AVAudioCommonFormat::pcmFormatInt32:
      return spread(input.int32ChannelData()[buffer] + first, step, 1.0f / 2147483648.0f, frames, out,
                    outStride, add);
    case AVAudioCommonFormat::otherFormat: break;
  }
}

// Interleaved floats in [-1, 1] as signed 16-bit samples, rounded and clipped, into `output`.
void storeInt16(const float* samples, AVAudioFrameCount frames, AVAudioPCMBuffer& output) {
  const std::size_t channels = output.format().channelCount();
  const std::size_t step = output.stride();
  std::int16_t* const* planes = output.int16ChannelData();
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      const float sample = samples[f * channels + c];
      // Full scale is 32768, as on input: 0.5 becomes 16384, while 1.0 would become 32768 and is
      // clipped to 32767. NaN is replaced first because clamp would let it through and lrint has
      // no defined integer for it.
      const float scaled = std::isnan(sample) ? 0.0f : std::clamp(sample * 32768.0f, -32768.0f, 32767.0f);
      const auto value = static_cast<std::int16_t>(std::lrint(scaled));
      if (output.format().isInterleaved()) {
        planes[0][f * step + c] = value;
      } else {
        planes[c][f] = value;
      }
    }
  }
}

AVAudioConverterOutputStatus failed(std::shared_ptr<const Error>* outError, long code,
                                    const std::string& description) {
  // The caller may pass null when it needs no more than the status.
  if (outError) *outError = std::make_shared<Error>(kMediaIOErrorDomain, code, description);
  return AVAudioConverterOutputStatus::error;
}

}  // namespace

std::unique_ptr<AVAudioConverter> AVAudioConverter::make(const AVAudioFormat& fromFormat,
                                                         const AVAudioFormat& toFormat) {
  if (toFormat.commonFormat() != AVAudioCommonFormat::pcmFormatFloat32 &&
      toFormat.commonFormat() != AVAudioCommonFormat::pcmFormatInt16) {
    return nullptr;
  }
  const auto outChannels = toFormat.channelCount();
  // Mixing is a plain mean, so the only possible change of channel count is down to one.
  if (outChannels != 1 && outChannels != fromFormat.channelCount()) return nullptr;
  std::unique_ptr<AVAudioConverter> converter(new AVAudioConverter(fromFormat, toFormat));
  // Without a resampler drain() copies frames unchanged.
  if (fromFormat.sampleRate() == toFormat.sampleRate()) return converter;

  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  converter->resampler_ = std::make_unique<Resampler>();
  // soxr is set up for the output's channel count because takeInput() mixes before resampling; a
  // stereo to mono conversion resamples one channel.
  converter->resampler_->handle = soxr_create(fromFormat.sampleRate(), toFormat.sampleRate(),
                                              outChannels, &error, &io, &quality, &runtime);
  if (error || !converter->resampler_->handle) return nullptr;
  return converter;
}

AVAudioConverter::AVAudioConverter(const AVAudioFormat& fromFormat, const AVAudioFormat& toFormat)
    : inputFormat_(fromFormat), outputFormat_(toFormat) {}

AVAudioConverter::~AVAudioConverter() = default;

// The resampler keeps its rates and quality but loses its filter history, which would otherwise
// leak the old stream's tail into the new one. scratch_ can stay, since frames are written there
// before they are read.
void AVAudioConverter::reset() {
  pending_.clear();
  pendingOffset_ = 0;
  inputEnded_ = false;
  flushed_ = false;
  if (resampler_) soxr_clear(resampler_->handle);
}

void AVAudioConverter::takeInput(const AVAudioPCMBuffer& input) {
  const std::size_t outChannels = outputFormat_.channelCount();
  const std::size_t inChannels = inputFormat_.channelCount();
  const std::size_t frames = input.frameLength();
  // Dropping used frames keeps pending_ from growing with the length of the stream. The offset
  // counts frames, so it is multiplied by the channels to give floats.
  pending_.erase(pending_.begin(),
                 pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ * outChannels));
  pendingOffset_ = 0;
  const std::size_t start = pending_.size();
  pending_.resize(start + frames * outChannels);
  float* out = pending_.data() + start;
  if (outChannels == inChannels) {
    for (std::size_t c = 0; c < inChannels; ++c) spreadChannel(input, c, out + c, outChannels, false);
    return;
  }
  // The mean of the channels, summed in channel order.
  for (std::size_t c = 0; c < inChannels; ++c) spreadChannel(input, c, out, 1, c > 0);
  const float channelCount = static_cast<float>(inChannels);
  for (std::size_t f = 0; f < frames; ++f) out[f] /= channelCount;
}

AVAudioFrameCount AVAudioConverter::drain(float* output, AVAudioFrameCount room, bool flushing) {
  const std::size_t channels = outputFormat_.channelCount();
  // Counted in frames: 12 floats in 2 channels with an offset of 2 leave 6 - 2 = 4 frames,
  // starting at float 4.
  const std::size_t available = pending_.size() / channels - pendingOffset_;
  const float* input = pending_.data() + pendingOffset_ * channels;
  // Nothing is held back on this path, so a flush finds no frames, returns 0 and lets convert()
  // finish.
  if (!resampler_) {
    const std::size_t n = std::min<std::size_t>(room, available);
    std::memcpy(output, input, n * channels * sizeof(float));
    pendingOffset_ += n;
    return static_cast<AVAudioFrameCount>(n);
  }
  std::size_t used = 0;
  std::size_t produced = 0;
  // A null input tells soxr that the stream has ended, and it then hands out the frames its filter
  // still holds. That can take several calls when `room` is small.
  const soxr_error_t error = soxr_process(resampler_->handle, flushing ? nullptr : input,
                                          flushing ? 0 : available, &used, output, room, &produced);
  // The offset stays where it was, so with input pending convert() sees no progress and reports
  // the failure.
  if (error) return 0;
  pendingOffset_ += used;
  return static_cast<AVAudioFrameCount>(produced);
}

AVAudioConverterOutputStatus AVAudioConverter::convert(AVAudioPCMBuffer& outputBuffer,
                                                       std::shared_ptr<const Error>* outError,
                                                       const AVAudioConverterInputBlock& inputBlock) {
  if (!(outputBuffer.format() == outputFormat_)) {
    return failed(outError, kMediaIOErrorFormatMismatch,
                  "The output buffer's format does not match the converter's output format");
  }
  // Set before any other return, so old frames in a reused buffer are not taken for new ones.
  outputBuffer.setFrameLength(0);
  if (flushed_) return AVAudioConverterOutputStatus::endOfStream;

  const std::size_t channels = outputFormat_.channelCount();
  const AVAudioFrameCount capacity = outputBuffer.frameCapacity();
  const bool isFloat = outputFormat_.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32;
  // drain() writes interleaved floats, which already is the layout of a mono or interleaved float
  // buffer. Other outputs go through scratch_, sized for a full buffer.
  const bool writesDirectly = isFloat && (channels == 1 || outputFormat_.isInterleaved());
  if (!writesDirectly) scratch_.resize(std::size_t{capacity} * channels);
  float* out = writesDirectly ? outputBuffer.floatChannelData()[0] : scratch_.data();

  AVAudioFrameCount written = 0;
  // Each exit from the loop below goes through here, errors included; otherwise frames already
  // converted would be lost in scratch_ or missing from the frame length.
  auto finish = [&](AVAudioConverterOutputStatus status) {
    if (!isFloat) {
      storeInt16(scratch_.data(), written, outputBuffer);
    } else if (!writesDirectly) {
      float* const* planes = outputBuffer.floatChannelData();
      for (std::size_t f = 0; f < written; ++f) {
        for (std::size_t c = 0; c < channels; ++c) planes[c][f] = scratch_[f * channels + c];
      }
    }
    outputBuffer.setFrameLength(written);
    return status;
  };

  while (true) {
    // Tested before asking for input, so a full buffer never pulls a buffer it has no room for. A
    // capacity of 0 returns haveData with no frames.
    if (written == capacity) return finish(AVAudioConverterOutputStatus::haveData);
    const AVAudioFrameCount room = capacity - written;
    const bool hasPending = pending_.size() / channels > pendingOffset_;
    if (hasPending || inputEnded_) {
      const std::size_t before = pendingOffset_;
      // Flushing waits until the input has ended and all pending frames are used, because soxr
      // takes no more input after it.
      const AVAudioFrameCount added = drain(out + std::size_t{written} * channels, room, !hasPending);
      written += added;
      // The resampler may take input without producing frames while its filter fills, so a moved
      // offset counts as progress too.
      if (added > 0 || pendingOffset_ != before) continue;
      if (hasPending) {
        finish(AVAudioConverterOutputStatus::error);
        return failed(outError, kMediaIOErrorResampler, "The resampler stopped converting");
      }
      flushed_ = true;
      return finish(AVAudioConverterOutputStatus::endOfStream);
    }

    // A block that leaves the status alone ends the stream instead of being asked forever.
    AVAudioConverterInputStatus status = AVAudioConverterInputStatus::endOfStream;
    // `room` counts output frames and is not scaled by the rates: going from 48000 to 16000 Hz, a
    // room of 1600 needs about 4800 input frames, so the block may be asked again.
    const AVAudioPCMBuffer* input = inputBlock(room, status);
    switch (status) {
      case AVAudioConverterInputStatus::noDataNow:
        // inputEnded_ stays false, so a later call asks the block again and carries on from the
        // same state.
        return finish(AVAudioConverterOutputStatus::inputRanDry);
      case AVAudioConverterInputStatus::endOfStream:
        inputEnded_ = true;
        continue;
      case AVAudioConverterInputStatus::haveData:
        break;
    }
    // haveData with a null buffer is reported as a format mismatch as well.
    if (!input || !(input->format() == inputFormat_)) {
      finish(AVAudioConverterOutputStatus::error);
      return failed(outError, kMediaIOErrorFormatMismatch,
                    "The input buffer's format does not match the converter's input format");
    }
    takeInput(*input);
  }
}

}  // namespace platform
