/*
 * Lays out one allocation of sample memory and exposes it in two views: typed channel pointers and
 * an AudioBufferList. A buffer comes from make, which bounds its byte size before the constructor
 * divides the memory. Both views point into the same storage, so a write through one is seen
 * through the other. The list's byte sizes start at 0 and follow setFrameLength.
 */
#include "MediaIO/AVAudioPCMBuffer.h"

#include <cassert>
#include <limits>

namespace platform {

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::make(const AVAudioFormat& format,
                                                         AVAudioFrameCount frameCapacity) {
  const std::uint64_t channelsPerBuffer = format.isInterleaved() ? format.channelCount() : 1;
  const std::uint64_t bufferBytes =
      std::uint64_t{frameCapacity} * channelsPerBuffer * format.bytesPerSample();
  // Interleaved stereo Float32 takes 8 bytes a frame, so 536870911 frames pass and one more is
  // refused; in 32 bits that product would wrap to 0.
  if (bufferBytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  return std::shared_ptr<AVAudioPCMBuffer>(new AVAudioPCMBuffer(format, frameCapacity));
}

AVAudioPCMBuffer::AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  const std::size_t bufferCount = format.isInterleaved() ? 1 : format.channelCount();
  const std::uint32_t channelsPerBuffer = format.isInterleaved() ? format.channelCount() : 1;
  const std::size_t bufferBytes =
      std::size_t{frameCapacity} * channelsPerBuffer * format.bytesPerSample();
  // The vector must not be resized after this, because channels_ and the list keep raw pointers
  // into it. Deinterleaved stereo Float32 with 100 frames gets two 400-byte runs, at offsets 0 and
  // 400.
  storage_.assign(bufferBytes * bufferCount, 0);
  for (std::size_t b = 0; b < bufferCount; ++b) {
    void* data = storage_.data() + b * bufferBytes;
    channels_.push_back(data);
    bufferList_.mBuffers.push_back(AudioBuffer{channelsPerBuffer, 0, data});
  }
}

void AVAudioPCMBuffer::setFrameLength(AVAudioFrameCount frameLength) {
  assert(frameLength <= frameCapacity_ && "frame length beyond the buffer's capacity");
  frameLength_ = frameLength;
  const std::uint32_t channelsPerBuffer = format_.isInterleaved() ? format_.channelCount() : 1;
  for (AudioBuffer& buffer : bufferList_.mBuffers) {
    // Fits in 32 bits because make checked this product for the full capacity.
    // CMSampleBufferCopyPCMDataIntoAudioBufferList takes this size as the room available, so set
    // the length before copying into the list.
    buffer.mDataByteSize = frameLength * channelsPerBuffer * format_.bytesPerSample();
  }
}

void* const* AVAudioPCMBuffer::channelData(AVAudioCommonFormat wanted) const {
  return format_.commonFormat() == wanted ? channels_.data() : nullptr;
}

float* const* AVAudioPCMBuffer::floatChannelData() const {
  return reinterpret_cast<float* const*>(channelData(AVAudioCommonFormat::pcmFormatFloat32));
}

std::int16_t* const* AVAudioPCMBuffer::int16ChannelData() const {
  return reinterpret_cast<std::int16_t* const*>(channelData(AVAudioCommonFormat::pcmFormatInt16));
}

std::int32_t* const* AVAudioPCMBuffer::int32ChannelData() const {
  return reinterpret_cast<std::int32_t* const*>(channelData(AVAudioCommonFormat::pcmFormatInt32));
}

double* const* AVAudioPCMBuffer::float64ChannelData() const {
  return reinterpret_cast<double* const*>(channelData(AVAudioCommonFormat::pcmFormatFloat64));
}

std::size_t AVAudioPCMBuffer::stride() const {
  return format_.isInterleaved() ? format_.channelCount() : 1;
}

}  // namespace platform
