/*
 * Checks that audio files open and read as deinterleaved 32-bit float at the file's own rate, and
 * that unusable input ends in an Error. Input files are written into the fixture's temporary
 * directory, as hand-built WAV bytes or by encoding the stereo tone, and then opened by URL. Reads
 * share one frame position per file and set the buffer's frame length to what arrived, so each
 * read continues where the last successful one stopped. A frame length of zero marks the end.
 */
#include "MediaIO/AVAudioFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "Foundation/Error.h"
#include "FoundationTests/TemporaryDirectory.h"
#include "MediaIO/MediaIOError.h"
#include "MediaIOTestSupport/AudioFixtures.h"

namespace platform {
namespace {

using testing::TemporaryDirectory;

// Reads the whole file in reads of `chunk` frames; channel `channel` of every frame.
std::vector<float> readAll(AVAudioFile& file, AVAudioFrameCount chunk, std::size_t channel = 0) {
  // The buffer takes the file's processing format because read throws on a buffer in another
  // format. One buffer serves the whole loop, since its samples are copied out before the next
  // read overwrites them.
  auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), chunk);
  std::vector<float> out;
  while (true) {
    file.read(*buffer, chunk);
    // The end shows as an empty read, not as an exception. For 44100 frames and a chunk of 4096,
    // ten full reads are followed by one of 3140 and then one of 0.
    if (buffer->frameLength() == 0) break;
    const float* data = buffer->floatChannelData()[channel];
    out.insert(out.end(), data, data + buffer->frameLength());
  }
  return out;
}

class AVAudioFileTests : public ::testing::Test {
 protected:
  // One second of a 440 Hz tone on the left and 1000 Hz on the right, 16-bit stereo at 44.1 kHz.
  std::filesystem::path stereoWav() {
    const auto path = directory_ / "stereo.wav";
    const auto left = testing::toInt16(testing::tone(440, 44100, 44100));
    const auto right = testing::toInt16(testing::tone(1000, 44100, 44100));
    testing::writeFile(path, testing::pcm16Wav(testing::interleave({left, right}), 44100, 2));
    return path;
  }

  TemporaryDirectory directory_;
};

TEST_F(AVAudioFileTests, DecodesEveryContainerAsDeinterleavedFloatAtTheFileRate) {
  const auto source = stereoWav();
  struct Case {
    const char* name;
    const char* options;  // ffmpeg output options; empty means the WAV itself
    double rate;
    bool lossless;
  };
  const Case cases[] = {
      {"stereo.wav", "", 44100, true},
      {"float.wav", "-c:a pcm_f32le", 44100, true},
      {"s24.wav", "-c:a pcm_s24le", 44100, true},
      {"s32.aiff", "-c:a pcm_s32be", 44100, true},
      {"s16.caf", "-c:a pcm_s16le", 44100, true},
      {"lossless.flac", "-c:a flac", 44100, true},
      {"lossless.m4a", "-c:a alac", 44100, true},
      {"lossy.mp3", "-c:a libmp3lame -b:a 192k", 44100, false},
      {"lossy.m4a", "-c:a aac -b:a 192k", 44100, false},
      {"lossy.opus", "-c:a libopus -b:a 128k", 48000, false},
  };
  std::vector<testing::EncodedOutput> outputs;
  for (const Case& c : cases) {
    // The row with empty options is the source itself, which stereoWav has already written under
    // that name, so it must not become an output of its own encoding.
    if (*c.options) outputs.push_back({directory_ / c.name, c.options});
  }
  ASSERT_TRUE(testing::encode(source, outputs));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AVAudioFile file(URL::fileURL(directory_ / c.name));
    const AVAudioFormat& format = file.processingFormat();
    EXPECT_EQ(format.commonFormat(), AVAudioCommonFormat::pcmFormatFloat32);
    EXPECT_FALSE(format.isInterleaved());
    EXPECT_EQ(format.channelCount(), 2u);
    // The tone lasts one second, so c.rate serves as both the expected rate and the expected frame
    // count: 44100, or 48000 for the Opus file.
    EXPECT_EQ(format.sampleRate(), c.rate);
    // Encoder delay and padding are trimmed, so lossy files keep their length too.
    EXPECT_EQ(file.length(), static_cast<AVAudioFramePosition>(c.rate));

    const auto left = readAll(file, 4096, 0);
    EXPECT_EQ(static_cast<AVAudioFramePosition>(left.size()), file.length());
    EXPECT_EQ(file.framePosition(), file.length());
    // Lossy codecs get twenty times the tolerance on the 440 Hz level. The bound on 1000 Hz, the
    // right channel's tone, catches channels that were mixed or swapped.
    EXPECT_NEAR(testing::toneAmplitude(left, 440, c.rate), 0.5, c.lossless ? 0.001 : 0.02);
    EXPECT_LT(testing::toneAmplitude(left, 1000, c.rate), 0.01);
  }
}

TEST_F(AVAudioFileTests, KeepsTheChannelsApart) {
  AVAudioFile file(URL::fileURL(stereoWav()));
  const auto right = readAll(file, 10000, 1);
  EXPECT_NEAR(testing::toneAmplitude(right, 1000, 44100), 0.5, 0.001);
  EXPECT_LT(testing::toneAmplitude(right, 440, 44100), 0.001);
}

TEST_F(AVAudioFileTests, ReadsScaleIntegerSamplesAndStopAtTheEnd) {
  const auto path = directory_ / "edge.wav";
  // Samples are divided by 32768, so -32768 gives exactly -1, 16384 gives 0.5, and 32767 stays
  // just below 1.
  testing::writeFile(path, testing::pcm16Wav({-32768, 16384, 32767}, 8000));
  AVAudioFile file(URL::fileURL(path));
  ASSERT_EQ(file.length(), 3);
  auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), 8);

  file.read(*buffer, 2);
  ASSERT_EQ(buffer->frameLength(), 2u);
  EXPECT_EQ(buffer->floatChannelData()[0][0], -1.0f);
  EXPECT_EQ(buffer->floatChannelData()[0][1], 0.5f);
  // Asks for more than is left: one of the three frames remains, and it lands at index 0 of the
  // buffer, not after the two frames read before.
  file.read(*buffer, 8);
  ASSERT_EQ(buffer->frameLength(), 1u);
  EXPECT_EQ(buffer->floatChannelData()[0][0], 32767.0f / 32768.0f);
  file.read(*buffer, 8);
  EXPECT_EQ(buffer->frameLength(), 0u);
  EXPECT_EQ(file.framePosition(), 3);
}

TEST_F(AVAudioFileTests, AHeaderClaimingHoursReadsWhatTheFileHolds) {
  const auto path = directory_ / "claims-hours.wav";
  testing::WavChunk data = testing::dataChunk({100, -100, 200});
  // The chunk holds 6 bytes but declares 4294967280, which at 2 bytes per frame and 16000 frames
  // per second would be about 37 hours. Reading has to end after the three real frames.
  data.declaredSize = 0xFFFFFFF0;
  testing::writeFile(path, testing::riffWave({testing::fmtChunk(1, 1, 16000, 16), data}));
  AVAudioFile file(URL::fileURL(path));
  EXPECT_EQ(readAll(file, 1024).size(), 3u);
  EXPECT_EQ(file.framePosition(), 3);
}

TEST_F(AVAudioFileTests, AStreamWhoseChannelCountChangesMidwayFails) {
  const auto stereo = directory_ / "stereo.mp2";
  const auto mono = directory_ / "mono.mp2";
  ASSERT_TRUE(testing::encode(stereoWav(), {{stereo, "-c:a mp2 -t 0.2"}, {mono, "-c:a mp2 -ac 1 -t 0.2"}}));
  std::ifstream first(stereo, std::ios::binary);
  std::ifstream second(mono, std::ios::binary);
  // MPEG audio frames each carry their own header, so joining the two files byte for byte gives
  // one stream that turns from stereo to mono partway through.
  std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(first), {});
  bytes.insert(bytes.end(), std::istreambuf_iterator<char>(second), {});
  const auto changing = directory_ / "changing.mp2";
  testing::writeFile(changing, bytes);
  // The constructor itself must throw, so the change is found on opening and not in the middle of
  // later reads.
  EXPECT_THROW(AVAudioFile(URL::fileURL(changing)), Error);
}

TEST_F(AVAudioFileTests, OpenFailuresCarryTheDecodersDescription) {
  const auto text = directory_ / "notes.wav";
  testing::writeFile(text, std::vector<std::uint8_t>(200, 'x'));
  struct Case {
    std::filesystem::path path;
    const char* description;
  };
  const Case cases[] = {
      {directory_ / "missing.wav", "No such file or directory"},
      {text, "Invalid data found when processing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A plain try block is used because the domain and description of the caught error are
    // compared too; reaching the line after the constructor counts as a failure.
    try {
      AVAudioFile file(URL::fileURL(c.path));
      ADD_FAILURE() << "opened";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kMediaIOErrorDomain);
      EXPECT_EQ(error.errorDescription(), c.description);
    }
  }
}

TEST_F(AVAudioFileTests, ReadRefusesABufferInAnotherFormat) {
  AVAudioFile file(URL::fileURL(stereoWav()));
  // Differs from the file's processing format in channel count alone, one instead of two. The
  // refusal must come before any frame is consumed, so the position stays at 0.
  auto mono = AVAudioPCMBuffer::make(
      *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 44100, 1, false), 16);
  EXPECT_THROW(file.read(*mono, 16), Error);
  EXPECT_EQ(file.framePosition(), 0);
}

TEST_F(AVAudioFileTests, ReadHookSeesEveryReadAndCanFailOne) {
  AVAudioFile file(URL::fileURL(stereoWav()));
  std::vector<std::pair<int, AVAudioFrameCount>> reads;
  AVAudioFileReadHook hook([&](const AVAudioFileReadHook::Read& read) {
    reads.emplace_back(read.ordinal, read.frameCount);
    // Ordinals start at 1. The exception thrown here leaves through file.read, which empties the
    // buffer and does not advance the position.
    if (read.ordinal == 2) throw Error("test", 7, "read failed");
  });
  auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), 1000);
  file.read(*buffer, 1000);
  EXPECT_THROW(file.read(*buffer, 500), Error);
  EXPECT_EQ(buffer->frameLength(), 0u);
  // The failure does not stick: this read continues from frame 1000 and ends at 2000. The failed
  // read still used up ordinal 2, so this one is number 3.
  file.read(*buffer, 1000);
  EXPECT_EQ(file.framePosition(), 2000);
  EXPECT_THAT(reads, ::testing::ElementsAre(std::pair{1, 1000u}, std::pair{2, 500u},
                                            std::pair{3, 1000u}));
}

}  // namespace
}  // namespace platform
