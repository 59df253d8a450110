/*
 * Exercises the factory that turns an audio file into a disk-backed sample source, either by
 * mapping a suitable 16-bit wav where it lies or by converting the audio to float32 at the
 * requested rate. The fixture points TMPDIR at a directory of its own, so a test can list what a
 * conversion leaves behind. Read hooks step into a running conversion, to inspect its output file
 * or to make it fail, and log captures check what is reported.
 */
#include "Shared/AudioSourceFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "Foundation/Error.h"
#include "FoundationTests/TemporaryDirectory.h"
#include "Logging/LogCapture.h"
#include "MediaIO/AVAudioFile.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "Shared/AudioSourceError.h"

namespace sonarelle {
namespace {

namespace fixtures = platform::testing;
using fixtures::WavChunk;
using platform::testing::TemporaryDirectory;
using Encoding = DiskBackedAudioSampleSource::Encoding;

// Sizes the buffer from sampleCount, so one copy starting at 0 covers the whole source.
std::vector<float> readAll(const AudioSampleSource& source) {
  std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
  source.copySamples(samples.data(), 0, source.sampleCount());
  return samples;
}

class AudioSourceFactoryTests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value has to be saved before the next line overwrites it, and an unset variable
    // leaves the optional empty.
    if (const char* value = std::getenv("TMPDIR")) savedTemporaryDirectory_ = value;
    setenv("TMPDIR", temporary_.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedTemporaryDirectory_) {
      setenv("TMPDIR", savedTemporaryDirectory_->c_str(), 1);
    } else {
      // A variable that was unset must be removed again; setting it to an empty string would leave
      // later tests a different environment.
      unsetenv("TMPDIR");
    }
  }

  // Inputs go to files_, never to temporary_, so temporaryFiles() doesn't pick them up.
  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = files_ / name;
    fixtures::writeFile(path, bytes);
    return path;
  }

  // The files the factory left in the temporary directory.
  std::vector<std::filesystem::path> temporaryFiles() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(temporary_.path())) {
      files.push_back(entry.path());
    }
    return files;
  }

  // The rate matters for the path taken: a 16000 Hz mono PCM wav is mapped at the default, but the
  // same kind of file asked for at 8000 has to be converted.
  AudioSourceFactory::DiskBackedSource make(const std::filesystem::path& path, int rate = 16000) {
    return AudioSourceFactory().makeDiskBackedSource(platform::URL::fileURL(path), rate);
  }

  TemporaryDirectory files_;
  TemporaryDirectory temporary_;
  std::optional<std::string> savedTemporaryDirectory_;
};

TEST_F(AudioSourceFactoryTests, MapsMatchingPcmWavInPlace) {
  platform::LogCapture capture;
  const auto path = write("meeting.wav", fixtures::pcm16Wav({-32768, 0, 16384}, 16000));
  const auto [source, loadDuration] = make(path);

  EXPECT_TRUE(temporaryFiles().empty());
  // The samples start at byte 44: 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk
  // header.
  EXPECT_EQ(source.encoding, Encoding::pcm16(44));
  EXPECT_FALSE(source.temporaryFileURL);
  EXPECT_TRUE(source.mappedData.isMapped());
  EXPECT_GE(loadDuration, 0.0);
  float first = 0;
  source.copySamples(&first, 0, 1);
  EXPECT_EQ(first, -1.0f);
  // With no temporary file recorded, cleanup must leave the input alone, because the source maps
  // the caller's own file.
  source.cleanup();
  EXPECT_TRUE(std::filesystem::exists(path));
  // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().back().message, "Mapped PCM wav in place: 3 samples");
}

TEST_F(AudioSourceFactoryTests, ChoosesMappingOrConversionByExtensionAndLayout) {
  // One constant value throughout means that every layout below, mapped or converted, should read
  // back as 1000 / 32768, so a single check serves all the cases.
  const std::vector<std::int16_t> samples(1600, 1000);
  const WavChunk mono = fixtures::fmtChunk(1, 1, 16000, 16);
  // Five payload bytes make an odd chunk, which RIFF pads to an even length. A parser that forgets
  // the pad byte looks for the data chunk one byte too early.
  const WavChunk list = {"LIST", {'I', 'N', 'F', 'O', 'x'}, std::nullopt};
  // Declares 1000000 bytes but holds 50 samples, or 100 bytes. The expected count of 50 shows that
  // the length is limited by what the file contains.
  WavChunk overstated = fixtures::dataChunk(std::vector<std::int16_t>(50, 1000));
  overstated.declaredSize = 1000000;
  // Shifting by 8 bits keeps the level the same at 24 bits: 256000 / 8388608 equals 1000 / 32768.
  std::vector<std::int32_t> samples24(1600, 1000 << 8);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool mapped;
    std::int64_t sampleCount;
  };
  // Mapping needs a wav extension in either letter case and mono 16-bit PCM whose format chunk
  // comes before the data. The rest are converted, and as their rate already matches, they keep
  // 1600 samples.
  const Case cases[] = {
      {"plain.wav", fixtures::pcm16Wav(samples, 16000), true, 1600},
      {"UPPER.WAV", fixtures::pcm16Wav(samples, 16000), true, 1600},
      {"extensible-pcm.wav", fixtures::riffWave({fixtures::fmtChunk(1, 1, 16000, 16, 1), fixtures::dataChunk(samples)}),
       true, 1600},
      {"odd-list.wav", fixtures::riffWave({mono, list, fixtures::dataChunk(samples)}), true, 1600},
      {"overstated.wav", fixtures::riffWave({mono, overstated}), true, 50},
      {"other-extension.pcmwav", fixtures::pcm16Wav(samples, 16000), false, 1600},
      {"stereo.wav", fixtures::pcm16Wav(fixtures::interleave({samples, samples}), 16000, 2), false, 1600},
      {"s24.wav", fixtures::riffWave({fixtures::fmtChunk(1, 1, 16000, 24), fixtures::dataChunk24(samples24)}),
       false, 1600},
      {"extensible-float.wav",
       fixtures::riffWave({fixtures::fmtChunk(3, 1, 16000, 32, 3),
                           fixtures::dataChunkFloat(std::vector<float>(1600, 1000.0f / 32768))}),
       false, 1600},
      {"data-first.wav", fixtures::riffWave({fixtures::dataChunk(samples), mono}), false, 1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [source, loadDuration] = make(write(c.name, c.bytes));
    EXPECT_EQ(source.sampleCount(), c.sampleCount);
    // The encoding tells which path was taken: mapped files stay 16-bit PCM, converted ones become
    // float32.
    EXPECT_EQ(source.encoding == Encoding::float32(), !c.mapped);
    EXPECT_FALSE(source.temporaryFileURL);
    EXPECT_TRUE(temporaryFiles().empty());
    for (float s : readAll(source)) ASSERT_NEAR(s, 1000.0f / 32768, 1e-6f);
    source.cleanup();
  }
}

// The open descriptors of this process that lead into `directory`, as stat sees the files.
std::vector<struct stat> openFilesIn(const std::filesystem::path& directory) {
  // Reads the Linux /proc view of open descriptors, which shows a file even when no directory
  // entry names it.
  std::vector<struct stat> files;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    // The added slash keeps a sibling such as /tmp/ab from matching /tmp/a. A descriptor whose
    // link can't be read is skipped.
    if (error || !target.string().starts_with(directory.string() + "/")) continue;
    struct stat info {};
    // Goes through the descriptor entry and not the link text, because an unnamed file can't be
    // reached by a path.
    if (::stat(entry.path().c_str(), &info) == 0) files.push_back(info);
  }
  return files;
}

TEST_F(AudioSourceFactoryTests, ConvertsIntoAnUnnamedFileOnlyTheOwnerCanRead) {
  const auto tone = fixtures::toInt16(fixtures::tone(440, 16000, 16000, 0.5));
  const auto input = write("tone.wav", fixtures::pcm16Wav(tone, 16000));
  // While the decoded samples are being written: no name in the directory, mode 0600.
  std::vector<std::filesystem::path> listedDuringConversion;
  std::vector<struct stat> openDuringConversion;
  platform::AVAudioFileReadHook hook([&](const platform::AVAudioFileReadHook::Read& read) {
    // Takes the snapshot at a single read, so later reads don't overwrite it.
    if (read.ordinal != 1) return;
    listedDuringConversion = temporaryFiles();
    openDuringConversion = openFilesIn(temporary_.path());
  });
  // Asking for 8000 Hz from a 16000 Hz file rules out mapping in place and forces a conversion.
  const auto [source, loadDuration] = make(input, 8000);

  EXPECT_TRUE(listedDuringConversion.empty());
  ASSERT_EQ(openDuringConversion.size(), 1u);
  EXPECT_TRUE(S_ISREG(openDuringConversion[0].st_mode));
  EXPECT_EQ(openDuringConversion[0].st_mode & 0777, 0600u);
  // A link count of 0 means that no directory entry refers to the file, so it goes away with its
  // last user.
  EXPECT_EQ(openDuringConversion[0].st_nlink, 0u);
  EXPECT_TRUE(temporaryFiles().empty());
  // The descriptor is closed by now; the mapping alone keeps the data available.
  EXPECT_TRUE(openFilesIn(temporary_.path()).empty());

  EXPECT_FALSE(source.temporaryFileURL);
  EXPECT_TRUE(source.mappedData.isMapped());
  EXPECT_EQ(source.encoding, Encoding::float32());
  EXPECT_NEAR(static_cast<double>(source.sampleCount()), 8000, 1.0);
  const auto samples = readAll(source);
  // Leaves out 400 samples at each end, so resampling effects at the edges don't disturb the
  // measured level.
  EXPECT_NEAR(fixtures::toneAmplitude({samples.begin() + 400, samples.end() - 400}, 440, 8000), 0.5, 0.005);
  source.cleanup();  // nothing to remove
  // Starts at 1, beyond the tone's 0.5 peak, so a copy that wrote nothing after cleanup would
  // show.
  float first = 1;
  source.copySamples(&first, 100, 1);
  EXPECT_EQ(first, samples[100]);
}

TEST_F(AudioSourceFactoryTests, ConvertsCompressedFilesAtTheTargetRate) {
  const auto tone = fixtures::toInt16(fixtures::tone(440, 44100, 44100, 0.5));
  const auto wav = write("stereo.wav", fixtures::pcm16Wav(fixtures::interleave({tone, tone}), 44100, 2));
  ASSERT_TRUE(fixtures::encode(wav, {{files_ / "a.flac", "-c:a flac"}, {files_ / "a.mp3", "-c:a libmp3lame"},
                                     {files_ / "a.m4a", "-c:a aac"}, {files_ / "a.opus", "-c:a libopus"}}));
  for (const char* name : {"a.flac", "a.mp3", "a.m4a", "a.opus"}) {
    SCOPED_TRACE(name);
    const auto [source, loadDuration] = make(files_ / name);
    // One second of sound must give 16000 samples, so padding added by an encoder may not be
    // counted.
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 16000, 1.0);
    const auto samples = readAll(source);
    // Ten times the tolerance of the PCM test, as three of the four codecs are lossy.
    EXPECT_NEAR(fixtures::toneAmplitude({samples.begin() + 800, samples.end() - 800}, 440, 16000), 0.5, 0.05);
    source.cleanup();
  }
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTests, UnreadableAndNonAudioFilesFailWithThePlatformsDescription) {
  platform::LogCapture capture;
  // A directory with a wav name gets past the extension check and fails on reading, while the text
  // file below fails in the decoder.
  std::filesystem::create_directory(files_ / "folder.wav");
  const auto notes = write("notes.txt", std::vector<std::uint8_t>(300, 'x'));
  struct Case {
    std::filesystem::path path;
    std::string description;
  };
  const Case cases[] = {
      {files_ / "folder.wav", "Processing failed: Streaming audio source creation failed: Could not read \u201c" +
                                  (files_ / "folder.wav").string() + "\u201d: Is a directory."},
      {notes, "Processing failed: Streaming audio source creation failed: Invalid data found when "
              "processing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both failures have to arrive as AudioSourceError; an exception of another type escapes this
    // handler and fails the test.
    try {
      make(c.path);
      ADD_FAILURE() << "made a source";
    } catch (const AudioSourceError& error) {
      EXPECT_EQ(error.errorDescription(), c.description);
    }
  }
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTests, AFailedConversionRemovesItsTemporaryFile) {
  platform::LogCapture capture;
  // Must be long enough to need several reads, because the hook throws only at ordinal 2 and a
  // conversion that ended sooner would succeed.
  const auto path = write("long.wav", fixtures::pcm16Wav(std::vector<std::int16_t>(50000, 5), 16000));
  platform::AVAudioFileReadHook hook([](const auto& read) {
    if (read.ordinal == 2) throw platform::Error("test", 5, "disk went away");
  });
  try {
    make(path, 8000);
    ADD_FAILURE() << "made a source";
  } catch (const AudioSourceError& error) {
    EXPECT_EQ(error.errorDescription(), "Processing failed: Failed while reading audio: disk went away");
  }
  EXPECT_TRUE(temporaryFiles().empty());
  std::vector<std::string> errors;
  for (const auto& record : capture.records()) {
    if (record.type == platform::OSLogType::error) errors.push_back(record.message);
  }
  // Requires exactly one error record, so reporting the same failure twice would fail too.
  EXPECT_THAT(errors, ::testing::ElementsAre("Streaming conversion failed before file mapping: "
                                             "Processing failed: Failed while reading audio: disk went away"));
}

TEST(AudioSourceErrorTests, AllocationFailuresNameTheBufferInLowerCase) {
  EXPECT_EQ(AudioSourceError::failedToAllocateBuffer("Output", 5573).errorDescription(),
            "Processing failed: Failed to allocate output buffer (5573 frames)");
}

}  // namespace
}  // namespace sonarelle
