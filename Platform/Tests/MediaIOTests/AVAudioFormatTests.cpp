/*
 * Checks the value types that carry PCM audio: formats, the buffers allocated from them, and
 * sample buffers copied into those buffers. A format decides the buffer's layout, with one data
 * buffer per channel when deinterleaved and a single shared one when interleaved. The frame length
 * then sets the byte sizes in the buffer list, and these bound what a copy may write. Unusable
 * input is answered with an empty optional, a null pointer or an error code, not an exception.
 */
#include "MediaIO/AVAudioFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MediaIO/AVAudioPCMBuffer.h"
#include "MediaIO/CMSampleBuffer.h"

namespace platform {
namespace {

constexpr auto kFloat32 = AVAudioCommonFormat::pcmFormatFloat32;
constexpr auto kInt16 = AVAudioCommonFormat::pcmFormatInt16;

TEST(AVAudioFormatTests, RefusesFormatsWithoutRateChannelsOrSampleType) {
  EXPECT_FALSE(AVAudioFormat::make(kFloat32, 0, 1, false));
  EXPECT_FALSE(AVAudioFormat::make(kFloat32, -8000, 1, false));
  // NaN and infinity need their own cases because a bare test for rate <= 0 is false for both and
  // would let them through.
  EXPECT_FALSE(AVAudioFormat::make(kFloat32, std::nan(""), 1, false));
  EXPECT_FALSE(AVAudioFormat::make(kFloat32, std::numeric_limits<double>::infinity(), 1, false));
  EXPECT_FALSE(AVAudioFormat::make(kFloat32, 16000, 0, false));
  EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::otherFormat, 16000, 1, false));
  const auto format = AVAudioFormat::make(kFloat32, 44100, 2, false);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->description(), "2 ch, 44100 Hz, Float32, deinterleaved");
}

TEST(AVAudioFormatTests, StreamDescriptionsRoundTripAndOthersAreRefused) {
  for (const auto& format : {AVAudioFormat::make(kFloat32, 16000, 1, false),
                             AVAudioFormat::make(kInt16, 48000, 2, true),
                             AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt32, 8000, 3, false),
                             AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat64, 22050, 2, true)}) {
    SCOPED_TRACE(format->description());
    // Both sides are optionals, so a refused description compares unequal to the original format
    // and fails here.
    EXPECT_EQ(AVAudioFormat::make(format->streamDescription()), format);
  }
  const AudioStreamBasicDescription int16 = AVAudioFormat::make(kInt16, 48000, 2, true)->streamDescription();
  // Two interleaved channels of 2 bytes each make a 4-byte frame.
  EXPECT_EQ(int16.mBytesPerFrame, 4u);
  EXPECT_EQ(int16.mFormatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);

  // Each description below starts from the valid int16 one and spoils one aspect. The 24-bit one
  // has matching sizes, 2 channels of 3 bytes making 6, so it must be refused for its sample width
  // and not for its arithmetic.
  AudioStreamBasicDescription bigEndian = int16;
  bigEndian.mFormatFlags |= kAudioFormatFlagIsBigEndian;
  AudioStreamBasicDescription packed24 = int16;
  packed24.mBitsPerChannel = 24;
  packed24.mBytesPerFrame = packed24.mBytesPerPacket = 6;
  AudioStreamBasicDescription notPCM = int16;
  notPCM.mFormatID = 0x61616320;  // 'aac '
  AudioStreamBasicDescription wrongFrameSize = int16;
  wrongFrameSize.mBytesPerFrame = 2;
  for (const auto& d : {bigEndian, packed24, notPCM, wrongFrameSize}) {
    EXPECT_FALSE(AVAudioFormat::make(d));
  }
}

TEST(AVAudioPCMBufferTests, ExposesTheChannelDataOfItsSampleTypeOnly) {
  // 0x40000000 frames of 4 bytes are 2^32 bytes per channel, more than a 32-bit byte size can
  // express, so the result is null.
  EXPECT_EQ(AVAudioPCMBuffer::make(*AVAudioFormat::make(kFloat32, 16000, 2, false), 0x40000000), nullptr);

  auto planar = AVAudioPCMBuffer::make(*AVAudioFormat::make(kFloat32, 16000, 2, false), 100);
  ASSERT_TRUE(planar);
  ASSERT_NE(planar->floatChannelData(), nullptr);
  // Channel planes are spaced by the capacity of 100 frames, whatever the frame length is.
  EXPECT_EQ(planar->floatChannelData()[1] - planar->floatChannelData()[0], 100);
  EXPECT_EQ(planar->int16ChannelData(), nullptr);
  EXPECT_EQ(planar->stride(), 1u);
  EXPECT_EQ(planar->floatChannelData()[1][99], 0.0f);
  // Byte sizes follow the frame length, not the capacity: 10 frames of 4 bytes give 40 in each
  // channel's buffer. In the interleaved case below, 3 frames of 2 channels of 2 bytes give 12 in
  // one buffer.
  planar->setFrameLength(10);
  ASSERT_EQ(planar->audioBufferList().mBuffers.size(), 2u);
  EXPECT_EQ(planar->audioBufferList().mBuffers[1].mDataByteSize, 40u);

  auto interleaved = AVAudioPCMBuffer::make(*AVAudioFormat::make(kInt16, 16000, 2, true), 100);
  EXPECT_EQ(interleaved->floatChannelData(), nullptr);
  ASSERT_NE(interleaved->int16ChannelData(), nullptr);
  EXPECT_EQ(interleaved->stride(), 2u);
  interleaved->setFrameLength(3);
  ASSERT_EQ(interleaved->audioBufferList().mBuffers.size(), 1u);
  EXPECT_EQ(interleaved->audioBufferList().mBuffers[0].mDataByteSize, 12u);
  EXPECT_EQ(interleaved->audioBufferList().mBuffers[0].mNumberChannels, 2u);
}

TEST(CMSampleBufferTests, CopiesFramesIntoAMatchingBufferList) {
  const auto format = *AVAudioFormat::make(kInt16, 16000, 2, true);
  CMSampleBuffer sample;
  sample.formatDescription = CMAudioFormatDescription{format.streamDescription()};
  sample.numSamples = 3;
  // Three stereo frames of little-endian 16-bit samples, valued 1 to 6, so index 5 of the
  // interleaved copy is the last frame's right sample.
  sample.dataBuffers = {{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}};
  auto buffer = AVAudioPCMBuffer::make(format, 3);
  // Has to come before the copy, because it gives the destination list the 12 bytes that three
  // frames need.
  buffer->setFrameLength(3);

  EXPECT_EQ(CMSampleBufferCopyPCMDataIntoAudioBufferList(sample, 0, 3, buffer->mutableAudioBufferList()), 0);
  EXPECT_EQ(buffer->int16ChannelData()[0][5], 6);

  // Starting at frame 1, three frames would end at frame 4, but the sample holds only three.
  EXPECT_EQ(CMSampleBufferCopyPCMDataIntoAudioBufferList(sample, 1, 3, buffer->mutableAudioBufferList()),
            kCMSampleBufferError_ArrayTooSmall);
  // Now the destination is the limit: one frame leaves room for 4 bytes, and two frames need 8.
  buffer->setFrameLength(1);
  EXPECT_EQ(CMSampleBufferCopyPCMDataIntoAudioBufferList(sample, 0, 2, buffer->mutableAudioBufferList()),
            kCMSampleBufferError_ArrayTooSmall);
  EXPECT_EQ(CMSampleBufferCopyPCMDataIntoAudioBufferList(sample, 0, 1, nullptr),
            kCMSampleBufferError_RequiredParameterMissing);

  CMSampleBuffer bare;
  bare.numSamples = 3;
  EXPECT_EQ(CMSampleBufferGetFormatDescription(bare), nullptr);
  // Null is passed through, so the two getters can be chained without a check between them.
  EXPECT_EQ(CMAudioFormatDescriptionGetStreamBasicDescription(nullptr), nullptr);
  bare.formatDescription = CMAudioFormatDescription{};
  EXPECT_EQ(CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(bare)),
            nullptr);
}

}  // namespace
}  // namespace platform
