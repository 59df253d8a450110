/*
 * Checks conversion to mono float samples from files, arrays, PCM buffers and sample buffers. Most
 * inputs are synthetic tones, whose length and amplitude after resampling can be predicted.
 * Captured debug lines show which conversion path ran, and a read hook records or fails the file
 * reads. Results of the filtering resampler are compared with tolerances, while copied and
 * linearly interpolated samples must match exactly. Error descriptions are compared word for word,
 * so rewording one breaks a test.
 */
#include "Shared/AudioConverter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Foundation/Error.h"
#include "Foundation/URL.h"
#include "FoundationTests/TemporaryDirectory.h"
#include "Logging/LogCapture.h"
#include "MediaIO/AVAudioFile.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "MediaIO/CMSampleBuffer.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "Shared/AudioConverterError.h"

namespace sonarelle {
namespace {

using platform::AVAudioCommonFormat;
using platform::AVAudioFormat;
using platform::AVAudioPCMBuffer;
using platform::LogCapture;
using platform::OSLogType;
using platform::testing::TemporaryDirectory;
namespace fixtures = platform::testing;

AVAudioFormat floatFormat(double rate, platform::AVAudioChannelCount channels) {
  // The last argument asks for non-interleaved data, which gives each channel its own plane for
  // planarBuffer to fill.
  return *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, channels, false);
}

// Needs at least one channel. The first one sets the capacity, so no other channel may be longer
// or the copy would run past its plane.
std::shared_ptr<AVAudioPCMBuffer> planarBuffer(double rate,
                                               const std::vector<std::vector<float>>& channels) {
  auto buffer = AVAudioPCMBuffer::make(
      floatFormat(rate, static_cast<platform::AVAudioChannelCount>(channels.size())),
      static_cast<platform::AVAudioFrameCount>(channels[0].size()));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
  }
  // Capacity is only the room in the buffer; the frame length tells the converter how many frames
  // are valid.
  buffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(channels[0].size()));
  return buffer;
}

std::vector<std::string> debugMessages(const LogCapture& capture) {
  std::vector<std::string> messages;
  for (const auto& record : capture.records()) {
    // Records of other levels are dropped, so the tests can demand an exact list of debug lines
    // without being upset by warnings or errors.
    if (record.type == OSLogType::debug) messages.push_back(record.message);
  }
  return messages;
}

// The samples without `edge` samples at each end, where the resampler's filter rings.
std::vector<float> middle(const std::vector<float>& samples, std::size_t edge) {
  // The input must hold at least twice `edge` samples, otherwise the two iterators cross.
  return {samples.begin() + static_cast<std::ptrdiff_t>(edge),
          samples.end() - static_cast<std::ptrdiff_t>(edge)};
}

class AudioConverterTests : public ::testing::Test {
 protected:
  std::filesystem::path writeWav(const std::string& name, const std::vector<std::int16_t>& samples,
                                 std::uint32_t rate, std::uint16_t channels = 1) {
    const auto path = directory_ / name;
    fixtures::writeFile(path, fixtures::pcm16Wav(samples, rate, channels));
    return path;
  }

  TemporaryDirectory directory_;
};

TEST_F(AudioConverterTests, ResamplesAStereoFileToMono16kHz) {
  // Both channels carry the same tone, so averaging them keeps the amplitude at 0.8.
  const auto tone = fixtures::toInt16(fixtures::tone(440, 44100, 2 * 44100, 0.8));
  const auto path = writeWav("stereo.wav", fixtures::interleave({tone, tone}), 44100, 2);
  const auto samples = AudioConverter().resampleAudioFile(path.string());

  // 88200 frames at 44100 Hz last two seconds, which is about 32000 samples at 16 kHz. One sample
  // of slack covers rounding and the resampler's ending.
  EXPECT_NEAR(static_cast<double>(samples.size()), std::ceil(16000.0 / 44100.0 * 2 * 44100), 1.0);
  EXPECT_NEAR(fixtures::toneAmplitude(middle(samples, 800), 440, 16000), 0.8, 0.005);
  // The peak is taken over the whole output, ends included. Adding the channels instead of
  // averaging them would reach about 1.6.
  EXPECT_LT(fixtures::peak(samples), 0.81f);
}

TEST_F(AudioConverterTests, ReadsFilesInChunksOfOneSecondButAtLeast4096Frames) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::vector<platform::AVAudioFrameCount> reads;
  };
  // A read asks for max(rate, 4096) frames. At 2000 Hz the minimum applies, and 10000 frames split
  // into 4096 + 4096 + 1808; at 48000 Hz one second is the larger, and 100000 split into 48000 +
  // 48000 + 4000.
  const Case cases[] = {
      {2000, 10000, {4096, 4096, 1808}},
      {48000, 100000, {48000, 48000, 4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto path = writeWav("chunks.wav", fixtures::toInt16(fixtures::tone(300, c.rate, c.frames)), c.rate);
    std::vector<platform::AVAudioFrameCount> reads;
    platform::AVAudioFileReadHook hook([&](const auto& read) { reads.push_back(read.frameCount); });
    const auto samples = AudioConverter().resampleAudioFile(platform::URL::fileURL(path));
    // The exact list also shows that no further read is made once the last frames have been
    // delivered.
    EXPECT_EQ(reads, c.reads);
    EXPECT_NEAR(static_cast<double>(samples.size()), std::ceil(16000.0 / c.rate * c.frames), 1.0);
  }
}

TEST_F(AudioConverterTests, ALateReadFailureEndsTheInputAndAFirstOneIsThrown) {
  const auto path = writeWav("long.wav", fixtures::toInt16(fixtures::tone(300, 48000, 3 * 48000)), 48000);
  {
    // The file lasts three seconds and is read one second at a time. The failing third read
    // therefore leaves two seconds, or 32000 samples, and the error itself is not reported. The
    // enclosing block ends this hook before the next one is installed.
    platform::AVAudioFileReadHook hook([](const auto& read) {
      if (read.ordinal == 3) throw platform::Error("test", 1, "third read failed");
    });
    const auto samples = AudioConverter().resampleAudioFile(platform::URL::fileURL(path));
    EXPECT_NEAR(static_cast<double>(samples.size()), 2 * 16000, 1.0);
  }
  // With nothing read yet there is no partial result to return, so the same kind of error must
  // reach the caller.
  platform::AVAudioFileReadHook hook([](const auto&) {
    throw platform::Error("test", 1, "first read failed");
  });
  try {
    AudioConverter().resampleAudioFile(platform::URL::fileURL(path));
    ADD_FAILURE() << "converted";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.errorDescription(), "first read failed");
  }
}

TEST_F(AudioConverterTests, OpenErrorsAreThePlatformsOwn) {
  try {
    AudioConverter().resampleAudioFile((directory_ / "missing.m4a").string());
    // Each of these tests marks the line after the call as a failure, because returning normally
    // would otherwise pass unnoticed.
    ADD_FAILURE() << "converted";
  } catch (const AudioConverterError&) {
    ADD_FAILURE() << "wrapped";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.errorDescription(), "No such file or directory");
  }
}

TEST_F(AudioConverterTests, ResamplesArraysAndLeavesTargetRateArraysAlone) {
  const AudioConverter converter;
  // Empty input is tried at a rate that differs from the target, so it cannot pass merely through
  // the equal-rate shortcut.
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  const std::vector<float> same = {0.1f, -0.2f, 0.3f};
  // Exact equality shows that no filter touched the samples.
  EXPECT_EQ(converter.resample(same, 16000), same);

  const auto input = fixtures::tone(1000, 48000, 48000, 0.5);
  const auto samples = converter.resample(input, 48000);
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000, 1.0);
  EXPECT_NEAR(fixtures::toneAmplitude(middle(samples, 500), 1000, 16000), 0.5, 0.003);
}

TEST_F(AudioConverterTests, DebugLinesNameCountsAndRatio) {
  LogCapture capture;
  const AudioConverter converter(16000, true);
  converter.resample(std::vector<float>(32000, 0.0f), 32000);
  // This call is already at the target rate and must log nothing, which is why one line is
  // expected for two calls.
  converter.resample(std::vector<float>(10, 0.0f), 16000);
  EXPECT_THAT(debugMessages(capture),
              ::testing::ElementsAre("Audio resample: 32000 samples \u2192 16000 samples, ratio: 0.5"));
}

// Covers the path for three or more channels, first downsampling by a whole factor and then
// upsampling by a fractional one.
TEST_F(AudioConverterTests, LinearFallbackMixesThreeOrMoreChannelsAndInterpolates) {
  std::vector<std::vector<float>> channels(6, std::vector<float>(48000));
  for (std::size_t c = 0; c < 6; ++c) {
    for (std::size_t i = 0; i < 48000; ++i) {
      // Each channel runs at its own speed, so a channel that is skipped or counted twice changes
      // the sum.
      channels[c][i] = std::sin(0.001f * static_cast<float>(i * (c + 1)));
    }
  }
  LogCapture capture;
  const AudioConverter converter(16000, true);
  const auto samples = converter.convertBuffer(*planarBuffer(48000, channels), floatFormat(16000, 1),
                                               AudioConverter::kOutputSliceFrames);
  ASSERT_EQ(samples.size(), 16000u);
  // 48000 / 16000 is exactly 3, so output i falls on input frame 3i with no fraction: output 15999
  // reads frame 47997.
  for (std::size_t i : {0u, 1u, 5333u, 15999u}) {
    float sum = 0;
    for (const auto& channel : channels) sum += channel[3 * i];
    // The comparison is exact, so the channels are summed in order and multiplied by 1/6 at the
    // end. Dividing, or scaling each channel first, could round differently.
    EXPECT_EQ(samples[i], (1.0f / 6.0f) * sum) << i;
  }
  EXPECT_THAT(debugMessages(capture),
              ::testing::ElementsAre("Manual resampling: 6 channels \u2192 mono, 48000.0Hz \u2192 16000.0Hz"));

  // Upsampling: frac weights between neighbours, the last frame repeated, nothing read past it.
  std::vector<std::vector<float>> ramp(3, std::vector<float>(10));
  // Three equal channels average back to the ramp, so each frame's value is its own index and
  // shows where an output sample was taken.
  for (std::size_t i = 0; i < 10; ++i) ramp[0][i] = ramp[1][i] = ramp[2][i] = static_cast<float>(i);
  const auto up = AudioConverter(44100).convertBuffer(*planarBuffer(16000, ramp), floatFormat(44100, 1),
                                                      AudioConverter::kOutputSliceFrames);
  // 10 × 44100 / 16000 is 27.56, and the fraction is dropped.
  ASSERT_EQ(up.size(), 27u);
  const double step = 16000.0 / 44100.0;
  for (std::size_t i = 0; i < up.size(); ++i) {
    const double position = step * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(position);
    const float frac = static_cast<float>(position - static_cast<double>(k));
    // Output 24 lies at position 8.707, between frames 8 and 9, and gives about 8.707. Outputs 25
    // and 26 lie past 9, where no right neighbour exists, and give 9.
    const float expected = k < 9 ? (1 - frac) * static_cast<float>(k) + static_cast<float>(k + 1) * frac
                                 : 9.0f;
    EXPECT_EQ(up[i], expected) << i;
  }
}

TEST_F(AudioConverterTests, LinearFallbackNeedsFloatData) {
  // Four channels lead to the linear path, and 16-bit storage leaves it without the float planes
  // it reads from.
  auto buffer = AVAudioPCMBuffer::make(
      *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 48000, 4, true), 16);
  buffer->setFrameLength(16);
  try {
    AudioConverter().convertBuffer(*buffer, floatFormat(16000, 1), 1024);
    ADD_FAILURE() << "converted";
  } catch (const AudioConverterError& error) {
    EXPECT_EQ(error.kind(), AudioConverterError::Kind::failedToCreateBuffer);
    EXPECT_EQ(error.errorDescription(), "Failed to create conversion buffer");
  }
}

TEST_F(AudioConverterTests, TwoChannelBuffersGoThroughThePlatformConverter) {
  const auto left = fixtures::tone(500, 48000, 48000, 0.6);
  LogCapture capture;
  const AudioConverter converter(16000, true);
  const auto samples = converter.resampleBuffer(*planarBuffer(48000, {left, left}));
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000, 1.0);
  EXPECT_NEAR(fixtures::toneAmplitude(middle(samples, 500), 500, 16000), 0.6, 0.003);
  // The wording differs from the "Manual resampling" line of the linear path, so this also proves
  // which path two channels take.
  EXPECT_THAT(debugMessages(capture),
              ::testing::ElementsAre("Audio conversion: 48000 samples \u2192 16000 samples, ratio: "
                                     "0.3333333333333333"));
}

TEST_F(AudioConverterTests, BuffersInTheTargetFormatAreCopiedOut) {
  LogCapture capture;
  const AudioConverter converter(16000, true);
  EXPECT_EQ(converter.resampleBuffer(*planarBuffer(16000, {{0.25f, -0.5f}})),
            (std::vector<float>{0.25f, -0.5f}));
  // A buffer that needs no conversion produces no debug line even with logging on.
  EXPECT_TRUE(debugMessages(capture).empty());
}

TEST_F(AudioConverterTests, SampleBuffersAreCopiedAndConverted) {
  const auto format = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 16000, 1, true);
  platform::CMSampleBuffer sample;
  sample.formatDescription = platform::CMAudioFormatDescription{format.streamDescription()};
  sample.numSamples = 2;
  // The bytes are little-endian 16-bit values, and full scale is 32768, so 0x4000 becomes 0.5 and
  // 0xC000 becomes -0.5.
  sample.dataBuffers = {{0x00, 0x40, 0x00, 0xC0}};  // 16384, -16384
  EXPECT_EQ(AudioConverter().resampleSampleBuffer(sample), (std::vector<float>{0.5f, -0.5f}));

  struct Case {
    const char* name;
    platform::CMSampleBuffer buffer;
    AudioConverterError::Kind kind;
    const char* description;
  };
  // Each faulty buffer is a copy of the working one with a single change, so an error can be
  // traced to that change.
  platform::CMSampleBuffer noFormat = sample;
  noFormat.formatDescription.reset();
  platform::CMSampleBuffer noStream = sample;
  noStream.formatDescription = platform::CMAudioFormatDescription{};
  platform::CMSampleBuffer bigEndian = sample;
  bigEndian.formatDescription->streamBasicDescription->mFormatFlags |= platform::kAudioFormatFlagIsBigEndian;
  platform::CMSampleBuffer short_ = sample;
  // Three samples need 6 bytes, but the data holds 4.
  short_.numSamples = 3;
  const Case cases[] = {
      {"no description", noFormat, AudioConverterError::Kind::sampleBufferFormatMissing,
       "Sample buffer is missing a valid audio format description."},
      {"no stream description", noStream, AudioConverterError::Kind::sampleBufferFormatMissing,
       "Sample buffer is missing a valid audio format description."},
      {"unusable format", bigEndian, AudioConverterError::Kind::failedToCreateSourceFormat,
       "Failed to create a source audio format description for CMSampleBuffer."},
      {"copy fails", short_, AudioConverterError::Kind::sampleBufferCopyFailed,
       "Failed to copy samples from CMSampleBuffer (status: -12743)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      AudioConverter().resampleSampleBuffer(c.buffer);
      ADD_FAILURE() << "converted";
    } catch (const AudioConverterError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.errorDescription(), c.description);
    }
  }
}

TEST(AudioConverterErrorTests, ConversionFailedNamesTheUnderlyingError) {
  // A null underlying error is allowed and gets a fixed text in place of a description.
  EXPECT_EQ(AudioConverterError::conversionFailed(nullptr).errorDescription(),
            "Audio conversion failed: Unknown error");
  EXPECT_EQ(AudioConverterError::conversionFailed(std::make_shared<platform::Error>("d", 3, "broken"))
                .errorDescription(),
            "Audio conversion failed: broken");
  EXPECT_EQ(AudioConverterError(AudioConverterError::Kind::failedToCreateConverter).errorDescription(),
            "Failed to create audio converter");
}

}  // namespace
}  // namespace sonarelle
