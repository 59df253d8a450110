// CMSampleBuffer is the minimal Core Media sample buffer of this layer: a block of linear PCM
// frames with the format description that lays them out. Live capture hands audio over in this
// form; converters copy it into PCM buffers with CMSampleBufferCopyPCMDataIntoAudioBufferList.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "MediaIO/CoreAudioTypes.h"

namespace platform {

using CMItemCount = std::int64_t;

inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

struct CMAudioFormatDescription {
  std::optional<AudioStreamBasicDescription> streamBasicDescription;
};

struct CMSampleBuffer {
  std::optional<CMAudioFormatDescription> formatDescription;
  CMItemCount numSamples = 0;  // frames
  // The samples as the description lays them out: one block for interleaved data, one block
  // per channel otherwise.
  std::vector<std::vector<std::uint8_t>> dataBuffers;
};

// Null when the sample buffer has no format description.
const CMAudioFormatDescription* CMSampleBufferGetFormatDescription(const CMSampleBuffer& buffer);
// Null for a null description or one without a stream description.
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    const CMAudioFormatDescription* description);
CMItemCount CMSampleBufferGetNumSamples(const CMSampleBuffer& buffer);

// Copies frames [frameOffset, frameOffset + numFrames) into the list's buffers, which must match
// the description's layout and hold at least that many frames (mDataByteSize). Returns 0, or a
// kCMSampleBufferError status when an argument is missing, the list is too small or the range
// lies outside the sample buffer's data.
OSStatus CMSampleBufferCopyPCMDataIntoAudioBufferList(const CMSampleBuffer& buffer,
                                                      std::int32_t frameOffset,
                                                      std::int32_t numFrames,
                                                      AudioBufferList* bufferList);

}  // namespace platform
