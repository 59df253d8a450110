/*
 * Drives AVAudioConverter through its pull interface: a test passes convert an output buffer and a
 * block, and the block answers requests for input with a buffer pointer and a status. The helpers
 * build planar float buffers and repeat convert until the stream ends, collecting samples and
 * statuses for the checks on length, level, mixing and rounding. The block returns raw pointers,
 * so the test has to keep each input buffer alive while convert reads it.
 */
#include "MediaIO/AVAudioConverter.h"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cmath>

#include "MediaIO/MediaIOError.h"
#include "MediaIOTestSupport/AudioFixtures.h"

namespace platform {
namespace {

constexpr auto kFloat32 = AVAudioCommonFormat::pcmFormatFloat32;

AVAudioFormat floatFormat(double rate, AVAudioChannelCount channels, bool interleaved = false) {
  // The result of make is dereferenced unchecked, so the arguments must describe a format it
  // accepts.
  return *AVAudioFormat::make(kFloat32, rate, channels, interleaved);
}

// A deinterleaved float buffer holding `channels`.
std::shared_ptr<AVAudioPCMBuffer> planarBuffer(double rate,
                                               const std::vector<std::vector<float>>& channels) {
  // There must be at least one channel. The first one sets the frame count, and no other may be
  // longer, because the buffer is sized from it.
  const auto frames = static_cast<AVAudioFrameCount>(channels[0].size());
  // A capacity of at least one frame lets empty channels still yield a buffer; its frame length is
  // then set to 0.
  auto buffer = AVAudioPCMBuffer::make(
      floatFormat(rate, static_cast<AVAudioChannelCount>(channels.size())), std::max(1u, frames));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
  }
  buffer->setFrameLength(frames);
  return buffer;
}

struct Conversion {
  std::vector<float> samples;  // channel 0 of the output
  // One entry per call of convert, in order, including the one that ended the loop.
  std::vector<AVAudioConverterOutputStatus> statuses;
};

// Feeds `input` in slices of `slice` frames and converts into buffers of `outputFrames` until
// the end of the stream.
Conversion convertAll(AVAudioConverter& converter, const std::vector<std::vector<float>>& input,
                      std::size_t slice, AVAudioFrameCount outputFrames) {
  Conversion result;
  auto output = AVAudioPCMBuffer::make(converter.outputFormat(), outputFrames);
  std::size_t position = 0;
  // Keeps the latest slice alive after the block returns its raw pointer. The slice before it is
  // released when the next one is assigned.
  std::shared_ptr<AVAudioPCMBuffer> current;
  auto block = [&](AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
    // The end is announced by a separate request after the last slice, with no buffer attached.
    if (position >= input[0].size()) {
      status = AVAudioConverterInputStatus::endOfStream;
      return nullptr;
    }
    // The last slice may be short: 44100 frames in slices of 4096 make ten full ones and one of
    // 3140.
    const std::size_t end = std::min(input[0].size(), position + slice);
    std::vector<std::vector<float>> piece;
    for (const auto& channel : input) piece.emplace_back(channel.begin() + position, channel.begin() + end);
    position = end;
    current = planarBuffer(converter.inputFormat().sampleRate(), piece);
    status = AVAudioConverterInputStatus::haveData;
    return current.get();
  };
  while (true) {
    std::shared_ptr<const Error> error;
    const auto status = converter.convert(*output, &error, block);
    result.statuses.push_back(status);
    // An error leaves before the output is read. The end of the stream is tested only after the
    // samples are appended, because that last call can deliver frames too.
    if (status == AVAudioConverterOutputStatus::error) break;
    const float* data = output->floatChannelData()[0];
    result.samples.insert(result.samples.end(), data, data + output->frameLength());
    if (status == AVAudioConverterOutputStatus::endOfStream) break;
  }
  return result;
}

TEST(AVAudioConverterTests, ResamplesStereoToMonoKeepingLengthToneAndLevel) {
  const std::size_t frames = 44100;
  const auto left = testing::tone(440, 44100, frames, 0.9);
  const auto converter = AVAudioConverter::make(floatFormat(44100, 2), floatFormat(16000, 1));
  ASSERT_TRUE(converter);
  const Conversion conversion = convertAll(*converter, {left, left}, 4096, 2000);

  // One second of input should give about 16000 frames. The tolerance of one frame below also
  // absorbs rounding in this product.
  const double expected = std::ceil(16000.0 / 44100.0 * frames);
  EXPECT_NEAR(static_cast<double>(conversion.samples.size()), expected, 1.0);
  // Skip the edges, where the filter rings against the silence around the signal.
  const std::vector<float> middle(conversion.samples.begin() + 800, conversion.samples.end() - 800);
  // Cutting 800 frames from each end leaves about 14400, which hold 396 whole cycles of 440 Hz, so
  // a partial cycle does not skew the measurement. Both inputs carry the same tone, so their mean
  // keeps the level at 0.9.
  EXPECT_NEAR(testing::toneAmplitude(middle, 440, 16000), 0.9, 0.005);
  EXPECT_LT(testing::peak(conversion.samples), 1.0f);
  // The result is far longer than one 2000-frame buffer, so the first call must fill up and report
  // that more can follow.
  EXPECT_EQ(conversion.statuses.front(), AVAudioConverterOutputStatus::haveData);
  EXPECT_EQ(conversion.statuses.back(), AVAudioConverterOutputStatus::endOfStream);

  // Once the stream has ended every call ends at once.
  auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 100);
  auto never = [](AVAudioPacketCount, AVAudioConverterInputStatus&) -> const AVAudioPCMBuffer* {
    ADD_FAILURE() << "asked for input after the end";
    return nullptr;
  };
  EXPECT_EQ(converter->convert(*output, nullptr, never), AVAudioConverterOutputStatus::endOfStream);
  EXPECT_EQ(output->frameLength(), 0u);
}

TEST(AVAudioConverterTests, UpsamplingAndOutputSizesDoNotChangeTheLength) {
  const auto input = testing::tone(1000, 8000, 12345, 0.5);
  // The expected length is 68052 frames. A size of 1 needs a call for each frame, 999 does not
  // divide the length, and even 65536 takes a second call.
  for (AVAudioFrameCount outputFrames : {1u, 999u, 65536u}) {
    SCOPED_TRACE(outputFrames);
    const auto converter = AVAudioConverter::make(floatFormat(8000, 1), floatFormat(44100, 1));
    const Conversion conversion = convertAll(*converter, {input}, 3000, outputFrames);
    EXPECT_NEAR(static_cast<double>(conversion.samples.size()), std::ceil(44100.0 / 8000 * 12345), 1.0);
  }
}

TEST(AVAudioConverterTests, MixesChannelsToTheirMeanAtEqualRates) {
  const auto converter = AVAudioConverter::make(floatFormat(16000, 3), floatFormat(16000, 1));
  const Conversion conversion =
      convertAll(*converter, {{0.3f, -1.0f}, {0.6f, 0.5f}, {0.0f, 0.2f}}, 1, 8);
  ASSERT_EQ(conversion.samples.size(), 2u);
  // The means are (0.3 + 0.6 + 0) / 3 = 0.3 and (-1 + 0.5 + 0.2) / 3 = -0.1. With a slice of 1 the
  // two frames arrive in separate input buffers and must still join into one stream.
  EXPECT_FLOAT_EQ(conversion.samples[0], 0.3f);
  EXPECT_FLOAT_EQ(conversion.samples[1], -0.1f);
}

TEST(AVAudioConverterTests, WritesSixteenBitSamplesRoundedAndClipped) {
  const auto int16Mono = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 44100, 1, true);
  const auto converter = AVAudioConverter::make(floatFormat(44100, 2), int16Mono);
  ASSERT_TRUE(converter);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Mono is the mean of the two channels.
  auto input = planarBuffer(44100, {{0.5f, -1.0f, 1.0f, 3.0f, -2.0f, 3.2e-5f, nan},
                                    {0.5f, -1.0f, 1.0f, 0.0f, -2.0f, 0.0f, nan}});
  auto output = AVAudioPCMBuffer::make(int16Mono, 16);
  bool supplied = false;
  converter->convert(*output, nullptr, [&](AVAudioPacketCount, AVAudioConverterInputStatus& status) {
    // Only the first request offers data. The next one reports a dry input, so convert returns
    // with 7 frames in a buffer that has room for 16.
    status = supplied ? AVAudioConverterInputStatus::noDataNow : AVAudioConverterInputStatus::haveData;
    supplied = true;
    return input.get();
  });
  ASSERT_EQ(output->frameLength(), 7u);
  // With a scale of 32768, 0.5 gives 16384 and -1 gives -32768, while +1 would be 32768 and is
  // clipped to 32767. The fourth frame averages 1.5 and clips as well. The sixth averages 1.6e-5,
  // or 0.52 of a step, which rounds to 1 where truncation would give 0. NaN becomes 0.
  const std::int16_t* samples = output->int16ChannelData()[0];
  EXPECT_EQ(std::vector<std::int16_t>(samples, samples + 7),
            (std::vector<std::int16_t>{16384, -32768, 32767, 32767, -32768, 1, 0}));
  // The byte size follows the frames written, not the capacity: 7 mono frames of 2 bytes.
  EXPECT_EQ(output->audioBufferList().mBuffers[0].mDataByteSize, 14u);
}

TEST(AVAudioConverterTests, ReadsIntegerInterleavedInputAndWritesPlanarOutput) {
  const auto from = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, true);
  const auto converter = AVAudioConverter::make(from, floatFormat(16000, 2));
  ASSERT_TRUE(converter);
  auto input = AVAudioPCMBuffer::make(from, 2);
  // Two frames of left and right. Dividing by 32768 gives -1, 0.5, 0.25 and 0, which float holds
  // exactly, so the checks below can compare without a tolerance.
  const std::int16_t samples[] = {-32768, 16384, 8192, 0};
  std::copy(std::begin(samples), std::end(samples), input->int16ChannelData()[0]);
  // The length counts frames, so the four samples make 2.
  input->setFrameLength(2);
  bool given = false;
  auto block = [&](AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
    status = given ? AVAudioConverterInputStatus::endOfStream : AVAudioConverterInputStatus::haveData;
    given = true;
    return input.get();
  };
  auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 4);
  // The output has room for 4 frames, so this one call takes the 2 available, asks again and meets
  // the end. It returns the frames together with the end status.
  EXPECT_EQ(converter->convert(*output, nullptr, block), AVAudioConverterOutputStatus::endOfStream);
  ASSERT_EQ(output->frameLength(), 2u);
  EXPECT_EQ(output->floatChannelData()[0][0], -1.0f);
  EXPECT_EQ(output->floatChannelData()[1][0], 0.5f);
  EXPECT_EQ(output->floatChannelData()[0][1], 0.25f);
  EXPECT_EQ(output->floatChannelData()[1][1], 0.0f);
}

TEST(AVAudioConverterTests, ReportsInputRanDryAndMismatchedBuffers) {
  const auto converter = AVAudioConverter::make(floatFormat(16000, 1), floatFormat(16000, 1));
  auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 10);
  auto dry = [](AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
    status = AVAudioConverterInputStatus::noDataNow;
    return nullptr;
  };
  // Running dry does not end the stream: the same converter asks for input again in the next call.
  EXPECT_EQ(converter->convert(*output, nullptr, dry), AVAudioConverterOutputStatus::inputRanDry);

  // Two channels for a converter made with mono input. The mismatch shows only when convert
  // receives the buffer, so it is reported through the status and the error object.
  auto stereo = planarBuffer(16000, {{0.1f}, {0.2f}});
  auto wrong = [&](AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
    status = AVAudioConverterInputStatus::haveData;
    return stereo.get();
  };
  std::shared_ptr<const Error> error;
  EXPECT_EQ(converter->convert(*output, &error, wrong), AVAudioConverterOutputStatus::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kMediaIOErrorDomain);
  EXPECT_EQ(error->code(), kMediaIOErrorFormatMismatch);
}

TEST(AVAudioConverterTests, MakesFloatOrInt16OutputWithTheSameChannelsOrOne) {
  // The output must have as many channels as the input or just one, so 2 to 3 is refused while 6
  // to 1 is accepted below.
  EXPECT_FALSE(AVAudioConverter::make(floatFormat(16000, 2), floatFormat(16000, 3)));
  EXPECT_FALSE(AVAudioConverter::make(
      floatFormat(16000, 1), *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt32, 16000, 1, false)));
  EXPECT_TRUE(AVAudioConverter::make(
      floatFormat(16000, 1), *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 16000, 1, true)));
  EXPECT_TRUE(AVAudioConverter::make(floatFormat(48000, 6), floatFormat(16000, 1)));
}

}  // namespace
}  // namespace platform
