// AVAudioPCMBuffer holds up to frameCapacity frames of uncompressed audio in one format, of
// which the first frameLength are valid. Files read into buffers, converters read from and write
// into them. The memory is allocated once, zero-filled, and never moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/CoreAudioTypes.h"

namespace platform {

class AVAudioPCMBuffer {
 public:
  // A buffer with room for `frameCapacity` frames (0 makes an empty buffer) and a frame length
  // of 0; null when the byte size of a channel's buffer does not fit in 32 bits.
  static std::shared_ptr<AVAudioPCMBuffer> make(const AVAudioFormat& format,
                                                AVAudioFrameCount frameCapacity);

  AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
  AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;

  const AVAudioFormat& format() const { return format_; }
  AVAudioFrameCount frameCapacity() const { return frameCapacity_; }
  AVAudioFrameCount frameLength() const { return frameLength_; }
  // Precondition: frameLength <= frameCapacity.
  void setFrameLength(AVAudioFrameCount frameLength);

  // One pointer per channel for non-interleaved data, one pointer in all for interleaved data;
  // null unless the samples have that type.
  float* const* floatChannelData() const;
  std::int16_t* const* int16ChannelData() const;
  std::int32_t* const* int32ChannelData() const;
  double* const* float64ChannelData() const;
  // Samples between consecutive frames of one channel: the channel count when interleaved, else 1.
  std::size_t stride() const;

  // The sample memory as buffers; their mDataByteSize follows frameLength.
  const AudioBufferList& audioBufferList() const { return bufferList_; }
  AudioBufferList* mutableAudioBufferList() { return &bufferList_; }

 private:
  AVAudioPCMBuffer(const AVAudioFormat& format, AVAudioFrameCount frameCapacity);
  void* const* channelData(AVAudioCommonFormat wanted) const;

  AVAudioFormat format_;
  AVAudioFrameCount frameCapacity_;
  AVAudioFrameCount frameLength_ = 0;
  std::vector<std::uint8_t> storage_;
  std::vector<void*> channels_;
  AudioBufferList bufferList_;
};

}  // namespace platform
