// The streaming tokenizer's vocabulary files and decoding, the buffering and flush helpers and
// the encoder caches.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "ASR/Parakeet/Streaming/StreamingAsrUtils.h"
#include "ASR/Parakeet/Streaming/Tokenizer.h"
#include "Foundation/Error.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "Shared/AudioConverter.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using sonarelle::EncoderCacheManager;
using sonarelle::Tokenizer;
using sonarelle::testing::thrownDescription;
namespace Utils = sonarelle::StreamingAsrUtils;

// Exercises the tokenizer through real files and the other streaming helpers through direct calls.
// This fixture writes vocabulary JSON into a temporary directory and loads a Tokenizer from it, so
// parsing, key handling and decoding are tested together. The audio helpers change the caller's
// vectors in place, and their tests therefore check what is left in the buffer as well as what
// reached the callback. The cache tests look at freshly made arrays and at arrays picked out of a
// model output by name.
class TokenizerTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = directory_ / name;
    // The temporary stream closes at the semicolon, so the complete text is on disk when the path
    // is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Every call overwrites vocab.json, so a test that needs two vocabularies loads them one after
  // the other.
  Tokenizer tokenizerOf(const std::string& text) { return Tokenizer(write("vocab.json", text)); }

  platform::testing::TemporaryDirectory directory_;
};

TEST_F(TokenizerTest, DecodesPiecesWithWordMarkersAsTrimmedText) {
  const Tokenizer tokenizer = tokenizerOf(
      R"({"0": "\u2581the", "1": "\u2581cat", "2": "s", "3": "\u2581\u2581", "4": "a\u2581\u2581b",)"
      R"( "5": "<EOU>", "6": "\t\u2581x\n"})");
  // Pieces are joined, each marker becomes a space, and the ends are trimmed: ids 0, 1, 2 give "
  // the cats" and then "the cats". Inner double spaces survive, an unknown id such as 99 adds
  // nothing, and special tokens like <EOU> are kept as text. Trimming takes the leading tab and
  // space of piece 6 but leaves its newline.
  const struct {
    std::vector<int> ids;
    const char* text;
  } cases[] = {{{0, 1, 2}, "the cats"}, {{2, 0}, "s the"},    {{0, 99, 1}, "the cat"},
               {{}, ""},                {{3}, ""},             {{4}, "a  b"},
               {{0, 5}, "the<EOU>"},    {{6}, "x\n"}};
  for (const auto& c : cases) {
    EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    // The helper must give the same text as the tokenizer itself.
    EXPECT_EQ(Utils::decodeTokens(c.ids, tokenizer), c.text);
  }
  // Single lookups return the piece as stored, with its marker, and an unknown id gives nullopt.
  EXPECT_EQ(tokenizer.piece(0), "\u2581the");
  EXPECT_EQ(tokenizer.rawToken(2), "s");
  EXPECT_EQ(tokenizer.piece(99), std::nullopt);
}

TEST_F(TokenizerTest, KeysAreSignedDecimalIdsAndOthersAreSkipped) {
  const Tokenizer tokenizer = tokenizerOf(
      R"({"+5": "five", "-3": "minus", "007": "seven", " 8": "a", "9 ": "b", "0x10": "c",)"
      R"( "ten": "d", "": "e", "+-1": "f", "9223372036854775807": "max",)"
      R"( "-9223372036854775808": "min", "9223372036854775808": "over", "1e3": "g"})");
  // One sign and leading zeros are allowed; spaces, hexadecimal, exponents, a second sign and
  // values beyond 64 bits are not. The lowest value is a case of its own, since its magnitude does
  // not fit a positive 64-bit integer.
  const std::unordered_map<std::int64_t, std::string> expected{
      {5, "five"}, {-3, "minus"}, {7, "seven"}, {INT64_MAX, "max"}, {INT64_MIN, "min"}};
  // Comparing the whole map also proves that the rejected keys left no entry behind.
  EXPECT_EQ(tokenizer.vocabulary(), expected);

  // Two keys of one id: either piece may win, but one of them does.
  const Tokenizer twice = tokenizerOf(R"({"05": "a", "5": "b"})");
  ASSERT_EQ(twice.vocabulary().size(), 1u);
  EXPECT_TRUE(twice.piece(5) == "a" || twice.piece(5) == "b");
}

// One value that is not a string refuses the whole file, whereas a key that is no id is merely
// skipped.
TEST_F(TokenizerTest, FilesThatAreNoVocabularyFailClearly) {
  const std::string notStrings = "is not a JSON object of strings";
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {R"(["a", "b"])", notStrings},
      {"42", notStrings},
      {R"({"1": "a", "2": 3})", notStrings},
      {R"({"1": ["a"]})", notStrings},
      {R"({"1": "a", )", "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
      {"not json", "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto path = write("bad.json", c.text);
    const std::string description = thrownDescription([&] { Tokenizer{path}; });
    EXPECT_NE(description.find(c.expected), std::string::npos) << description;
    // Only the wrong-shape error has to name the file; the parser's general message is not held to
    // that.
    if (c.expected == notStrings) {
      EXPECT_NE(description.find(path.string()), std::string::npos);
    }
  }
  const std::string missing = thrownDescription([&] { Tokenizer{directory_ / "absent.json"}; });
  EXPECT_NE(missing, "no error");
}

TEST(StreamingAsrUtilsTests, RemainingAudioIsProcessedInWholeChunksThenOnePaddedChunk) {
  // 3,000 samples make one full chunk and one of 440 samples followed by 2,120 zeros. An exact
  // multiple gets no extra silent chunk, and an empty buffer makes no call and returns false.
  const struct {
    int samples;
    std::vector<int> chunkEnds;  // real samples in each chunk processed
  } cases[] = {{0, {}}, {100, {100}}, {2560, {2560}}, {3000, {2560, 440}}, {5120, {2560, 2560}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> buffer(static_cast<std::size_t>(c.samples));
    // Samples count up from 1, so no real sample can be mistaken for padding, and a lost, repeated
    // or reordered one shows.
    for (int i = 0; i < c.samples; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    std::vector<std::vector<float>> chunks;
    const bool processed = Utils::processRemainingAudio(
        buffer, 2560, [&](const std::vector<float>& chunk) { chunks.push_back(chunk); });
    EXPECT_EQ(processed, !c.chunkEnds.empty());
    EXPECT_TRUE(buffer.empty());
    ASSERT_EQ(chunks.size(), c.chunkEnds.size());
    // The value expected at the start of the current chunk. For 3,000 samples it is 1 and then
    // 2561, so the second chunk must hold 2561 to 3000 before its zeros.
    int next = 1;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      ASSERT_EQ(chunks[k].size(), 2560u);
      for (int i = 0; i < 2560; ++i) {
        const float expected = i < c.chunkEnds[k] ? static_cast<float>(next + i) : 0.0f;
        ASSERT_EQ(chunks[k][static_cast<std::size_t>(i)], expected) << k << " " << i;
      }
      next += c.chunkEnds[k];
    }
  }
}

TEST(StreamingAsrUtilsTests, AFailingChunkKeepsWhatWasNotProcessed) {
  std::vector<float> buffer(3000, 1.0f);
  int calls = 0;
  // Throws on exactly the second call, counted from whatever calls holds beforehand.
  const auto failSecond = [&](const std::vector<float>&) {
    if (++calls == 2) throw sonarelle::ASRError::processingFailed("chunk failed");
  };
  // The first chunk succeeds and leaves the buffer. The remaining 440 samples are padded in place
  // before the second call throws, which is why 2,560 are left.
  EXPECT_THROW(Utils::processRemainingAudio(buffer, 2560, failSecond), sonarelle::ASRError);
  // The padded rest stays for a retry.
  ASSERT_EQ(buffer.size(), 2560u);
  // The last real sample is at index 439 and the padding starts right after it.
  EXPECT_EQ(buffer[439], 1.0f);
  EXPECT_EQ(buffer[440], 0.0f);

  std::vector<float> whole(6000, 1.0f);
  // Starting the count at 1 makes the next call the failing one.
  calls = 1;  // the first chunk fails
  EXPECT_THROW(Utils::processRemainingAudio(whole, 2560, failSecond), sonarelle::ASRError);
  // A chunk is removed only after its callback returns, so a failure on the first one loses no
  // audio.
  EXPECT_EQ(whole.size(), 6000u);
  // A length of zero could never shorten the buffer, so it is refused with an error before any
  // chunk is formed.
  EXPECT_EQ(thrownDescription([&] { Utils::processRemainingAudio(whole, 0, failSecond); }),
            "ASR processing failed: Chunk length must be at least one sample, got 0");
}

TEST(StreamingAsrUtilsTests, AppendingConvertsAndResettingClears) {
  const auto stereo =
      *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, false);
  const auto buffer = platform::AVAudioPCMBuffer::make(stereo, 4800);
  // A new buffer has capacity but no valid frames; without this the converter would see no audio.
  buffer->setFrameLength(4800);
  for (int channel = 0; channel < 2; ++channel) {
    // The format is not interleaved, so each channel has its own run of 4,800 samples.
    std::fill_n(buffer->floatChannelData()[channel], 4800, 0.25f);
  }
  // The value already present shows that conversion appends and does not replace.
  std::vector<float> samples{9.0f};
  const sonarelle::AudioConverter converter;
  Utils::appendAudio(*buffer, converter, samples);
  // 4,800 frames at 48 kHz last 0.1 s, which is 1,600 samples at 16 kHz. Resampling may be off by
  // a sample or two, and the assertion also guards the read of index 800 below.
  ASSERT_NEAR(static_cast<double>(samples.size()), 1 + 1600, 2);
  EXPECT_EQ(samples[0], 9.0f);
  // Taken from the middle, away from resampling effects at the ends. Both channels hold 0.25, so
  // mixing them to mono keeps that level.
  EXPECT_NEAR(samples[800], 0.25f, 0.01f);

  std::vector<int> tokens{1, 2};
  int processed = 7;
  Utils::resetSharedState(samples, tokens, processed);
  EXPECT_TRUE(samples.empty());
  EXPECT_TRUE(tokens.empty());
  EXPECT_EQ(processed, 0);
}

TEST(EncoderCacheManagerTests, InitialCachesHaveTheirShapesTypesAndZeros) {
  // The shapes are given in the order channel, time, length. The length is an int32 count and
  // starts at 0, meaning that nothing is cached yet, while the other two hold float32 zeros.
  const EncoderCacheManager::Caches caches = EncoderCacheManager::createInitialCaches(
      EncoderCacheManager::CacheConfig({17, 1, 70, 512}, {17, 1, 512, 8}, {1}));
  EXPECT_EQ(caches.channel->shape(), (std::vector<int>{17, 1, 70, 512}));
  EXPECT_EQ(caches.time->shape(), (std::vector<int>{17, 1, 512, 8}));
  EXPECT_EQ(caches.len->shape(), (std::vector<int>{1}));
  EXPECT_EQ(caches.channel->dataType(), platform::MLMultiArrayDataType::float32);
  EXPECT_EQ(caches.time->dataType(), platform::MLMultiArrayDataType::float32);
  EXPECT_EQ(caches.len->dataType(), platform::MLMultiArrayDataType::int32);
  for (const auto& array : {caches.channel, caches.time}) {
    const float* values = static_cast<const float*>(array->dataPointer());
    EXPECT_TRUE(std::all_of(values, values + array->count(), [](float v) { return v == 0; }));
  }
  EXPECT_EQ(static_cast<const std::int32_t*>(caches.len->dataPointer())[0], 0);

  // A negative dimension in any one shape fails the whole call, even though the channel shape here
  // is valid.
  EXPECT_THROW(EncoderCacheManager::createInitialCaches(
                   EncoderCacheManager::CacheConfig({1, 2}, {1, -2}, {1})),
               platform::Error);
}

TEST(EncoderCacheManagerTests, CachesAreReadBackOnlyWhereTheOutputHoldsArrays) {
  const auto channel = EncoderCacheManager::createZeroArray({1, 2}, platform::MLMultiArrayDataType::float32);
  const auto len = EncoderCacheManager::createZeroArray({1}, platform::MLMultiArrayDataType::int32);
  const platform::MLDictionaryFeatureProvider output(
      {{"new_channel", platform::MLFeatureValue(channel)},
       {"new_time", platform::MLFeatureValue::withInt64(3)},
       {"new_len", platform::MLFeatureValue(len)}});
  const auto caches =
      EncoderCacheManager::extractCachesFromOutput(output, "new_channel", "new_time", "new_len");
  // Pointers are compared: the caches are the output's own arrays, not copies.
  EXPECT_EQ(caches.channel, channel);
  EXPECT_EQ(caches.time, nullptr);  // not an array
  EXPECT_EQ(caches.len, len);
  // Each cache is looked up separately, so an absent name gives null for that one alone and raises
  // no error. Callers have to check every pointer before use.
  const auto missing = EncoderCacheManager::extractCachesFromOutput(output, "absent", "new_time", "new_len");
  EXPECT_EQ(missing.channel, nullptr);
  EXPECT_EQ(missing.len, len);
}

}  // namespace
