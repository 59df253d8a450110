// The Nemotron chunk sizes, the metadata.json reader (fallbacks per key, values no model can
// have refused) and the mel front end's shape, order and floor.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.h"
#include "ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "ModelRuntime/MLMultiArray.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using sonarelle::NemotronChunkSize;
using sonarelle::NemotronMelExtractor;
using sonarelle::NemotronStreamingConfig;
using sonarelle::testing::thrownDescription;

// Compares the chunk sizes, the metadata reader and the mel extractor with fixed expected results.
// The metadata tests hand JSON text to a fixture that writes it to a temporary metadata.json, then
// check either the config read from it or the description of the error thrown. The mel tests build
// extractors of 128 and 8 bands and look at shape, floor values and memory order, the last against
// the output of the extractor's own inner front end. No test depends on another having run.
TEST(NemotronChunkSizeTests, RawValuesRepositoriesAndFolders) {
  EXPECT_EQ(NemotronChunkSize::fromRawValue(1120), NemotronChunkSize(NemotronChunkSize::ms1120));
  // A duration between the known ones gives nullopt and is not rounded to a neighbour.
  EXPECT_EQ(NemotronChunkSize::fromRawValue(1000), std::nullopt);
  EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).subdirectory(), "nemotron_coreml_560ms");
  EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms2240).subdirectory(), "nemotron_coreml_2240ms");
  const auto all = NemotronChunkSize::allCases();
  // Asserted before indexing, because a shorter list would make all[2] read out of range. The
  // order counts as well: the longest chunk comes first and the shortest last.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].rawValue(), 2240);
  EXPECT_EQ(all[2].rawValue(), 560);
  EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms2240).repo(), sonarelle::Repo::nemotronStreaming2240);
  EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms1120).repo(), sonarelle::Repo::nemotronStreaming1120);
  EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).repo(), sonarelle::Repo::nemotronStreaming560);
}

class NemotronMetadataTest : public ::testing::Test {
 protected:
  NemotronStreamingConfig read(const std::string& text) {
    return NemotronStreamingConfig::fromMetadataFile(write(text));
  }
  std::string failure(const std::string& text) {
    // Written outside the lambda, so that the description can only come from the reader and not
    // from preparing the file.
    const auto path = write(text);
    return thrownDescription([&] { NemotronStreamingConfig::fromMetadataFile(path); });
  }
  std::filesystem::path write(const std::string& text) {
    const auto path = directory_ / "metadata.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens it. Each call replaces the previous text, so a test can go
    // through many documents in one directory.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  platform::testing::TemporaryDirectory directory_;
};

TEST_F(NemotronMetadataTest, AnEmptyObjectGivesTheFileFallbacks) {
  const NemotronStreamingConfig config = read("{}");
  // A default-constructed config is not what an empty file gives: its chunk is 35,840 samples, or
  // 224 frames of 160, while the file fallback is 112 frames, or 17,920 samples. Only these three
  // fields differ, and the total of 121 is the 112 chunk frames plus the 9 cached ones.
  NemotronStreamingConfig expected;
  expected.chunkMelFrames = 112;
  expected.chunkMs = 1120;
  expected.totalMelFrames = 121;
  EXPECT_EQ(config, expected);
  EXPECT_EQ(config.chunkSamples(), 17920);
  EXPECT_EQ(NemotronStreamingConfig().chunkSamples(), 35840);
}

TEST_F(NemotronMetadataTest, EachKeyFallsBackOnItsOwn) {
  // Numbers must be written as plain integers: 560.0 and 2.24e2 have whole values and still fall
  // back, as do strings, null, objects and arrays given for a scalar. Unknown keys are ignored.
  const NemotronStreamingConfig config = read(R"({
    "sample_rate": 8000, "mel_features": 80, "chunk_mel_frames": "224", "chunk_ms": 560.0,
    "pre_encode_cache": 2.24e2, "total_mel_frames": 60, "vocab_size": null, "blank_idx": 0,
    "encoder_dim": {"a": 1}, "decoder_hidden": [8], "decoder_layers": 1,
    "cache_channel_shape": [1, 2, 3, 4], "cache_time_shape": [1, 24, "1024", 8], "extra": true})");
  EXPECT_EQ(config.sampleRate, 8000);
  EXPECT_EQ(config.melFeatures, 80);
  EXPECT_EQ(config.chunkMelFrames, 112);  // a string
  EXPECT_EQ(config.chunkMs, 1120);        // a fraction
  EXPECT_EQ(config.preEncodeCache, 9);    // an exponent
  // Kept although it is smaller than the 112 chunk frames; the total is only held against the
  // pre-encode cache, here 9.
  EXPECT_EQ(config.totalMelFrames, 60);
  EXPECT_EQ(config.vocabSize, 1024);
  // Zero is a valid blank index, unlike the sizes, which must be at least one.
  EXPECT_EQ(config.blankIdx, 0);
  EXPECT_EQ(config.encoderDim, 1024);
  EXPECT_EQ(config.decoderHidden, 640);
  EXPECT_EQ(config.decoderLayers, 1);
  EXPECT_EQ(config.cacheChannelShape, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(config.cacheTimeShape, (std::vector<int>{1, 24, 1024, 8}));
}

// Valid JSON of another kind gets the reader's own message, while text that does not parse gets
// the general format message. For an absent file only the fact that something is thrown is fixed,
// not its wording.
TEST_F(NemotronMetadataTest, DocumentsThatAreNotObjectsFail) {
  EXPECT_EQ(failure("[1, 2]"), "ASR processing failed: Invalid metadata.json format");
  EXPECT_EQ(failure("\"text\""), "ASR processing failed: Invalid metadata.json format");
  EXPECT_EQ(failure("not json"),
            "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
  EXPECT_NE(thrownDescription([&] {
              NemotronStreamingConfig::fromMetadataFile(directory_ / "absent" / "metadata.json");
            }),
            "no error");
}

TEST_F(NemotronMetadataTest, ValuesNoModelCanHaveAreRefused) {
  // Present integers that are out of range are errors and never fall back. The limits meet at
  // 13421773 × 160 = 2147483680, just past the int maximum of 2147483647, and at a shape product
  // of 16384 × 16384. The four 65536 sides multiply to 2^64, which would wrap to 0 in 64 bits. A
  // pre_encode_cache of 200 is reported under total_mel_frames because the comparison uses the
  // fallback total of 121.
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
      {R"({"chunk_mel_frames": 13421773})", "chunk_mel_frames"},  // × 160 overflows
      {R"({"mel_features": -1})", "mel_features"},
      {R"({"pre_encode_cache": 0})", "pre_encode_cache"},
      {R"({"decoder_layers": 2147483648})", "decoder_layers"},
      {R"({"sample_rate": 18446744073709551615})", "sample_rate"},
      {R"({"blank_idx": -1})", "blank_idx"},
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"total_mel_frames": 8, "pre_encode_cache": 9})", "total_mel_frames"},
      {R"({"pre_encode_cache": 200})", "total_mel_frames"},
      {R"({"cache_channel_shape": [1, 0, 70]})", "cache_channel_shape"},
      {R"({"cache_time_shape": [1, -24, 1024, 8]})", "cache_time_shape"},
      {R"({"cache_time_shape": [16384, 16384]})", "cache_time_shape"},
      {R"({"cache_time_shape": [65536, 65536, 65536, 65536]})", "cache_time_shape"},
      {R"({"cache_channel_shape": []})", "cache_channel_shape"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.text), std::string("ASR processing failed: Invalid metadata.json value for ") + c.key)
        << c.text;
  }
  // The largest accepted values.
  const NemotronStreamingConfig config =
      read(R"({"chunk_mel_frames": 13421772, "cache_time_shape": [16384, 16383], "blank_idx": 2147483647})");
  // The product is 2147483520, which still fits an int, so the expected value does not overflow
  // either.
  EXPECT_EQ(config.chunkSamples(), 13421772 * 160);
  // The blank index has no upper bound tied to the vocabulary size, which this document leaves at
  // its fallback.
  EXPECT_EQ(config.blankIdx, 2147483647);
  // Past 64 bits the parser keeps only a real number, which is no integer: the fallback.
  EXPECT_EQ(read(R"({"sample_rate": 18446744073709551616})").sampleRate, 16000);
}

TEST(NemotronMelExtractorTests, ShapesFollowTheSampleCount) {
  const NemotronMelExtractor extractor = NemotronMelExtractor::make(128);
  EXPECT_EQ(extractor.hopLength, 160);
  // The frame count is samples / 160, rounded down, plus one: 17,920 gives 112 + 1 = 113, one more
  // than the chunk's mel frames. A single sample, or none, still gives one frame.
  const struct {
    std::size_t samples;
    int frames;
  } cases[] = {{35840, 225}, {17920, 113}, {8960, 57}, {1, 1}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> audio(c.samples);
    for (std::size_t i = 0; i < c.samples; ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    const auto mel = extractor.melSpectrogram(audio);
    EXPECT_EQ(mel->shape(), (std::vector<int>{1, 128, c.frames}));
    EXPECT_EQ(mel->dataType(), platform::MLMultiArrayDataType::float32);
  }
  // No audio at all yields one frame of plain zeros, not the log floor that silent samples give,
  // so these 128 values are the whole array.
  const auto empty = extractor.melSpectrogram({});
  const float* values = static_cast<const float*>(empty->dataPointer());
  EXPECT_TRUE(std::all_of(values, values + 128, [](float v) { return v == 0.0f; }));
}

TEST(NemotronMelExtractorTests, SilenceIsTheLogFloorAndBandsAreWrittenBandMajor) {
  const NemotronMelExtractor extractor = NemotronMelExtractor::make(8);
  const auto silence = extractor.melSpectrogram(std::vector<float>(1600, 0.0f));
  const float* values = static_cast<const float*>(silence->dataPointer());
  // The floor is about -16.6: the logarithm is taken of a small positive number where the energy
  // is zero, so silence stays finite.
  for (int i = 0; i < silence->count(); ++i) ASSERT_NEAR(values[i], std::log(5.9604645e-8f), 1e-4f);

  // Band-major: element (b, t) is the frame-major feature t × nMels + b of the same front end.
  std::vector<float> tone(3200);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.9f * static_cast<float>(i));
  const auto mel = extractor.melSpectrogram(tone);
  // The same front end runs on the same samples, so the values below must match exactly, without a
  // tolerance; only their order in memory differs.
  const auto flat = extractor.mel->computeFlatTransposed(tone, 0.0f,
                                                         sonarelle::AudioMelSpectrogram::PaddingMode::center);
  const int frames = mel->shape()[2];
  ASSERT_EQ(frames, flat.numFrames);
  const float* banded = static_cast<const float*>(mel->dataPointer());
  for (int t = 0; t < frames; ++t) {
    // With 21 frames, band 7 of frame 10 is banded[7 × 21 + 10 = 157] and flat.mel[10 × 8 + 7 =
    // 87].
    for (int b = 0; b < 8; ++b) ASSERT_EQ(banded[b * frames + t], flat.mel[static_cast<std::size_t>(t * 8 + b)]);
  }
  // The tone lies in the upper bands.
  EXPECT_GT(banded[7 * frames + 10], banded[0 * frames + 10]);
}

}  // namespace
