/*
 * Reads the parts of a sample buffer and copies a range of its PCM frames into memory the caller
 * supplies. The copy finds the stream description through the two accessors, which pass null
 * along, so a description absent at either level ends in the same error. All checks come before
 * the first write, so a failed call leaves the destination untouched.
 */
#include "MediaIO/CMSampleBuffer.h"

#include <cstring>

namespace platform {

const CMAudioFormatDescription* CMSampleBufferGetFormatDescription(const CMSampleBuffer& buffer) {
  return buffer.formatDescription ? &*buffer.formatDescription : nullptr;
}

const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    const CMAudioFormatDescription* description) {
  if (!description || !description->streamBasicDescription) return nullptr;
  return &*description->streamBasicDescription;
}

CMItemCount CMSampleBufferGetNumSamples(const CMSampleBuffer& buffer) {
  return buffer.numSamples;
}

OSStatus CMSampleBufferCopyPCMDataIntoAudioBufferList(const CMSampleBuffer& buffer,
                                                      std::int32_t frameOffset,
                                                      std::int32_t numFrames,
                                                      AudioBufferList* bufferList) {
  const AudioStreamBasicDescription* description =
      CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(buffer));
  if (!description || !bufferList) return kCMSampleBufferError_RequiredParameterMissing;
  // Widening to 64 bits keeps the sum of two large 32-bit arguments from overflowing.
  if (frameOffset < 0 || numFrames < 0 || frameOffset + CMItemCount{numFrames} > buffer.numSamples) {
    return kCMSampleBufferError_ArrayTooSmall;
  }
  const bool interleaved = (description->mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  const std::size_t blocks = interleaved ? 1 : description->mChannelsPerFrame;
  if (description->mBytesPerFrame == 0 || buffer.dataBuffers.size() != blocks) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  if (bufferList->mBuffers.size() != blocks) return kCMSampleBufferError_ArrayTooSmall;

  const std::size_t frameBytes = description->mBytesPerFrame;
  // For interleaved 16-bit stereo a frame is 4 bytes, so offset 100 with 50 frames gives start 400
  // and bytes 200, and the source block must hold 600 bytes. Non-interleaved data applies the same
  // arithmetic to each channel's block.
  const std::size_t start = std::size_t(frameOffset) * frameBytes;
  const std::size_t bytes = std::size_t(numFrames) * frameBytes;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::vector<std::uint8_t>& source = buffer.dataBuffers[b];
    AudioBuffer& destination = bufferList->mBuffers[b];
    if (source.size() < start + bytes) return kCMSampleBufferError_InvalidMediaFormat;
    if (destination.mDataByteSize < bytes || (bytes > 0 && !destination.mData)) {
      return kCMSampleBufferError_ArrayTooSmall;
    }
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    if (bytes > 0) std::memcpy(bufferList->mBuffers[b].mData, buffer.dataBuffers[b].data() + start, bytes);
    // The size drops to what was copied, so a larger copy into the same list needs it raised again
    // first.
    bufferList->mBuffers[b].mDataByteSize = static_cast<std::uint32_t>(bytes);
  }
  return 0;
}

}  // namespace platform
