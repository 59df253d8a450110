// The plain records in which audio data and its layout travel between the audio classes, Core
// Media sample buffers and their users: the stream description of linear PCM and the list of
// buffers that holds one block of samples.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

using AVAudioFrameCount = std::uint32_t;
using AVAudioPacketCount = std::uint32_t;
using AVAudioFramePosition = std::int64_t;
using AVAudioChannelCount = std::uint32_t;
using OSStatus = std::int32_t;

// 'lpcm', the only format identifier this layer reads.
inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;

inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// The layout of linear PCM. For non-interleaved data every channel has a buffer of its own and
// mBytesPerFrame counts the bytes of one channel's sample.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;  // frames per second
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;

  friend bool operator==(const AudioStreamBasicDescription&,
                         const AudioStreamBasicDescription&) = default;
};

// One block of sample memory: interleaved channels, or one channel of non-interleaved data.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;  // bytes of valid data
  void* mData = nullptr;
};

struct AudioBufferList {
  std::vector<AudioBuffer> mBuffers;
};

}  // namespace platform
