/*
 * Tests that audio becomes the same mel chunks whether a whole recording is sliced at once or the
 * audio arrives piece by piece. One path runs AudioMelSpectrogram over the full buffer and slices
 * the result with Nemotron3FeatureLoader; the other feeds Nemotron3StreamingFrontend through
 * appendAudio and pulls chunks with nextChunk. The streaming side is polled with false while audio
 * still arrives and with true once it has ended, which releases the tail that lacks full right
 * context. Hand-computed slices, very short streams, the offline geometry and reset are covered as
 * well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3FeatureLoader.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"
#include "Nemotron3Fixtures.h"
#include "Shared/AudioMelSpectrogram.h"

namespace sonarelle {
namespace {

constexpr int kMel = Nemotron3Config::melFeatures;

// The fixture geometry with one left-context frame, so chunks carry context on both sides.
Nemotron3Config withLeftContext() {
  Nemotron3Config config = testing::nemotron3FixtureConfig();
  // Counted in encoder frames of 8 mel frames, so 1 gives the 8 mel frames of left context in the
  // offsets expected below.
  config.chunkLeftContext = 1;
  return config;
}

std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  std::vector<float> audio(count);
  for (float& sample : audio) sample = value(random);
  return audio;
}

// The chunks of the whole recording's features, as the whole-buffer run cuts them.
std::vector<Nemotron3MelChunk> wholeBufferChunks(const Nemotron3Config& config,
                                                 const std::vector<float>& audio) {
  AudioMelSpectrogram mel(16000, kMel, 512, 160, 400, 0.97f, 1);
  AudioMelSpectrogram::FlatResult features =
      mel.computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center);
  // Moving out mel leaves the two counts in features intact, so they can still be read in the same
  // call.
  Nemotron3FeatureLoader loader(config, std::move(features.mel), features.melLength,
                                features.numFrames);
  std::vector<Nemotron3MelChunk> chunks;
  while (auto chunk = loader.next()) chunks.push_back(std::move(*chunk));
  return chunks;
}

// Polls until nextChunk returns nothing, since one appended piece can complete several chunks.
// With final false, a chunk still waiting for right context stays in the frontend; with true, the
// shortened last chunks come out too.
std::vector<Nemotron3MelChunk> drain(Nemotron3StreamingFrontend& frontend, bool final) {
  std::vector<Nemotron3MelChunk> chunks;
  while (auto chunk = frontend.nextChunk(final)) chunks.push_back(std::move(*chunk));
  return chunks;
}

TEST(Nemotron3MelChunkingTests, LoaderCutsCoresWithTheirContext) {
  const Nemotron3Config config = withLeftContext();  // core 32, left 8, right 16, capacity 56 mel
  std::vector<float> features;
  // Each frame holds its own index in every band, so a value read from a chunk tells which source
  // frame landed there.
  for (int t = 0; t < 100; ++t) features.insert(features.end(), kMel, static_cast<float>(t));
  struct Expected {
    int first, frames, length, left, right;
  };
  struct Row {
    int featSeqLength;
    std::vector<Expected> chunks;
  };
  // Cores start at 0, 32, 64 and 96. The third chunk takes frames 64 - 8 = 56 up to 100, which
  // makes 44, and has 100 - 96 = 4 frames of right context. With 90 real frames its length is 90 -
  // 56 = 34.
  const Row rows[] = {
      {100, {{0, 48, 48, 0, 16}, {24, 56, 56, 8, 16}, {56, 44, 44, 8, 4}, {88, 12, 12, 8, 0}}},
      // Fewer frames of real audio shorten the lengths, not the slices.
      {90, {{0, 48, 48, 0, 16}, {24, 56, 56, 8, 16}, {56, 44, 34, 8, 4}, {88, 12, 2, 8, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("featSeqLength " + std::to_string(row.featSeqLength));
    Nemotron3FeatureLoader loader(config, features, 100, row.featSeqLength);
    for (const Expected& expected : row.chunks) {
      const auto chunk = loader.next();
      ASSERT_TRUE(chunk);
      ASSERT_EQ(chunk->features.size(), 56u * kMel);
      EXPECT_EQ(chunk->length, expected.length);
      EXPECT_EQ(chunk->leftOffset, expected.left);
      EXPECT_EQ(chunk->rightOffset, expected.right);
      // The buffer keeps its full 56 frames, so rows past the available ones must be zero. Band 5
      // can stand for the whole frame because the input has one value per frame.
      for (int t = 0; t < 56; ++t) {
        const float value = t < expected.frames ? static_cast<float>(expected.first + t) : 0.0f;
        ASSERT_EQ(chunk->features[static_cast<std::size_t>(t) * kMel + 5], value) << "frame " << t;
      }
    }
    EXPECT_FALSE(loader.next());
  }
}

TEST(Nemotron3MelChunkingTests, StreamMatchesTheWholeBufferForAnyPieceSizes) {
  const Nemotron3Config config = withLeftContext();
  // (21,000 + 112) / 160 rounds down to 131, and one more gives 132 frames; cores then start at 0,
  // 32, 64, 96 and 128.
  const std::vector<float> audio = noise(21'000, 7);  // 132 mel frames, five chunks
  const std::vector<Nemotron3MelChunk> expected = wholeBufferChunks(config, audio);
  ASSERT_EQ(expected.size(), 5u);
  const std::size_t capacityMel = static_cast<std::size_t>(config.chunkMelFrames());

  struct Row {
    std::string name;
    std::vector<std::size_t> pieces;  // repeated until the audio is used up
  };
  std::vector<std::size_t> randomSizes;
  std::mt19937 random(3);
  // The range includes 0, so an empty append is possible; the loop below then goes on to the next
  // size without advancing in the audio.
  for (int i = 0; i < 64; ++i) randomSizes.push_back(std::uniform_int_distribution<std::size_t>(0, 3000)(random));
  // 255, 256 and 257 lie around the 256 samples that the first centred frame needs, half of the
  // 512-sample window.
  const Row rows[] = {
      {"1", {1}}, {"255", {255}}, {"256", {256}}, {"257", {257}}, {"1600", {1600}},
      {"random", randomSizes}, {"all at once", {audio.size()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("pieces of " + row.name);
    Nemotron3StreamingFrontend frontend(config);
    std::vector<Nemotron3MelChunk> chunks;
    std::size_t at = 0;
    for (std::size_t i = 0; at < audio.size(); ++i) {
      const std::size_t size = std::min(row.pieces[i % row.pieces.size()], audio.size() - at);
      frontend.appendAudio(std::span<const float>(audio).subspan(at, size));
      at += size;
      for (auto& chunk : drain(frontend, false)) {
        // Before the end every chunk has its full right context.
        EXPECT_EQ(chunk.rightOffset, config.chunkRightContext * 8);
        chunks.push_back(std::move(chunk));
      }
      // What stays behind after draining is bounded however the audio is split: 512 samples and
      // one chunk capacity of mel frames.
      ASSERT_LE(frontend.bufferedSamples(), 512u);
      ASSERT_LE(frontend.cachedMelFrames(), capacityMel);
    }
    for (auto& chunk : drain(frontend, true)) chunks.push_back(std::move(chunk));
    EXPECT_EQ(frontend.melFramesComputed(), 132);
    ASSERT_EQ(chunks.size(), expected.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      EXPECT_EQ(chunks[i].length, expected[i].length);
      EXPECT_EQ(chunks[i].leftOffset, expected[i].leftOffset);
      EXPECT_EQ(chunks[i].rightOffset, expected[i].rightOffset);
      // Compared without a tolerance: streaming must reproduce the same floats.
      EXPECT_TRUE(chunks[i].features == expected[i].features);
    }
  }
}

TEST(Nemotron3MelChunkingTests, ShortStreamsYieldOneChunkWhenFinished) {
  const Nemotron3Config config = testing::nemotron3FixtureConfig();
  // These lengths stay below the 256 samples of the first frame, so no frame exists until the
  // stream is finished.
  for (std::size_t samples : {1u, 100u, 255u}) {
    SCOPED_TRACE(std::to_string(samples) + " samples");
    Nemotron3StreamingFrontend frontend(config);
    frontend.appendAudio(noise(samples, 1));
    EXPECT_FALSE(frontend.nextChunk(false));
    EXPECT_EQ(frontend.melFramesComputed(), 0);
    const auto chunk = frontend.nextChunk(true);
    ASSERT_TRUE(chunk);
    // For 100 samples this is 212 / 160 + 1 = 2 frames, for 255 it is 367 / 160 + 1 = 3.
    EXPECT_EQ(chunk->length, static_cast<int>(samples + 112) / 160 + 1);
    EXPECT_EQ(chunk->leftOffset, 0);
    EXPECT_EQ(chunk->rightOffset, 0);
    EXPECT_FALSE(frontend.nextChunk(true));
  }
  Nemotron3StreamingFrontend empty(config);
  EXPECT_FALSE(empty.nextChunk(true));
}

TEST(Nemotron3MelChunkingTests, OfflineGeometry) {
  const Nemotron3Config offline = Nemotron3Config::offline();
  Nemotron3StreamingFrontend frontend(offline);
  frontend.appendAudio(noise(32'000, 2));  // 2 s
  EXPECT_FALSE(frontend.nextChunk(false));
  const auto chunk = frontend.nextChunk(true);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(frontend.melFramesComputed(), 201);
  EXPECT_EQ(chunk->length, 201);
  EXPECT_EQ(chunk->leftOffset, 0);
  EXPECT_EQ(chunk->rightOffset, 0);
  EXPECT_EQ(chunk->features.size(), 3040u * kMel);

  // Without the end of the stream the first chunk waits for its core and right context: 3,040
  // frames, which need 256 + 160 × 3,039 samples.
  frontend.reset();
  const std::vector<float> audio = noise(256 + 160 * 3039, 4);
  // One sample short, the frame with index 3,039 cannot be computed yet, which leaves 3,039 frames
  // and no chunk.
  frontend.appendAudio(std::span<const float>(audio).first(audio.size() - 1));
  EXPECT_FALSE(frontend.nextChunk(false));
  EXPECT_EQ(frontend.melFramesComputed(), 3039);
  frontend.appendAudio(std::span<const float>(audio).last(1));
  const auto first = frontend.nextChunk(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->length, 3040);
  EXPECT_EQ(first->rightOffset, 320);
  // 3,040 frames less 320 of right context make a core of 2,720, and the next core begins there.
  EXPECT_EQ(frontend.nextCoreMel(), 2720);
  // The cache keeps only what the next chunk needs: its core's first 320 frames.
  EXPECT_EQ(frontend.cachedMelFrames(), 320u);
}

TEST(Nemotron3MelChunkingTests, ResetStartsANewStream) {
  const Nemotron3Config config = withLeftContext();
  const std::vector<float> audio = noise(8000, 5);
  Nemotron3StreamingFrontend frontend(config);
  // 12,000 samples give 74 frames before the end, enough for the first chunk's 48, so the frontend
  // has moved past its first core when reset is called.
  frontend.appendAudio(noise(12'000, 6));
  ASSERT_FALSE(drain(frontend, false).empty());
  frontend.reset();
  EXPECT_EQ(frontend.samplesReceived(), 0);
  EXPECT_EQ(frontend.melFramesComputed(), 0);
  EXPECT_EQ(frontend.bufferedSamples(), 0u);
  EXPECT_EQ(frontend.cachedMelFrames(), 0u);
  frontend.appendAudio(audio);
  std::vector<Nemotron3MelChunk> chunks = drain(frontend, false);
  for (auto& chunk : drain(frontend, true)) chunks.push_back(std::move(chunk));
  const std::vector<Nemotron3MelChunk> expected = wholeBufferChunks(config, audio);
  ASSERT_FALSE(chunks.empty());
  // A position or cache left over from the first stream would show here as left context.
  EXPECT_EQ(chunks.front().leftOffset, 0);
  EXPECT_TRUE(chunks == expected);
}

}  // namespace
}  // namespace sonarelle
