/*
 * Checks the plain values around streaming Sortformer diarization: the streaming state, the update
 * result, the feature loader's chunks and the error type. The loader test sends the same audio
 * through the loader and through one spectrogram pass over the whole recording, then expects the
 * chunks it inspects to equal slices of that pass. The tests share no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "Diarizer/Sortformer/SortformerStreamingState.h"
#include "Diarizer/Sortformer/StreamingUpdateResult.h"
#include "Shared/AudioMelSpectrogram.h"
#include "SortformerTestAudio.h"
#include "SortformerTestCase.h"

namespace sonarelle::testing {
namespace {

TEST(SortformerStreamingStateTests, StartsEmptyWithPeakCapacityAndCleansUpToNothing) {
  SortformerStreamingState state(SortformerConfig::default_());
  EXPECT_TRUE(state.spkcache.empty());
  EXPECT_TRUE(state.fifo.empty());
  EXPECT_EQ(state.spkcacheLength, 0);
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_FALSE(state.spkcachePreds.has_value());
  EXPECT_FALSE(state.fifoPreds.has_value());
  // A fresh state holds 512 zeros here, whereas cleanup() leaves the vector empty, so a cleaned
  // state is not equal to a new one.
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
  EXPECT_EQ(state.silenceFrameCount, 0);
  // Compared with GE because a vector may reserve more than it was asked for.
  EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
  EXPECT_GE(state.fifo.capacity(), (40u + 6u) * 512u);

  state.spkcache.assign(512, 1.0f);
  state.spkcacheLength = 1;
  state.spkcachePreds = std::vector<float>(4, 0.5f);
  // An optional that holds an empty vector still has a value, so cleanup() has to reset it, not
  // just clear its contents.
  state.fifoPreds = std::vector<float>{};
  state.silenceFrameCount = 2;
  state.cleanup();
  EXPECT_TRUE(state.spkcache.empty());
  EXPECT_EQ(state.spkcacheLength, 0);
  EXPECT_FALSE(state.spkcachePreds.has_value());
  EXPECT_FALSE(state.fifoPreds.has_value());
  EXPECT_TRUE(state.meanSilenceEmbedding.empty());
  EXPECT_EQ(state.silenceFrameCount, 0);
}

TEST(SortformerStreamingStateTests, UpdateResultCountsWholeFrames) {
  const StreamingUpdateResult result(std::vector<float>(24, 0.1f), std::vector<float>(28, 0.2f), 4);
  EXPECT_EQ(result.confirmedFrameCount(), 6);
  EXPECT_EQ(result.tentativeFrameCount(), 7);
  // 27 values at 4 per frame make 6 whole frames; the 3 left over are not counted.
  EXPECT_EQ(StreamingUpdateResult(std::vector<float>(27), {}, 4).confirmedFrameCount(), 6);
}

TEST(SortformerFeatureLoaderTests, HandsOutTheWholeRecordingChunkByChunk) {
  // (159,888 + 112) / 160 + 1 = 1001 mel frames.
  const std::vector<float> audio = voiceAudio(159888.0 / 16000, {{1, 1.0, 6.0}});
  SortformerFeatureLoader loader(SortformerConfig::default_(), audio);
  // The first chunk below has a core of 104 - 56 = 48 mel frames, and 1001 / 48 rounds up to 21.
  EXPECT_EQ(loader.numChunks(), 21);
  AudioMelSpectrogram melSpectrogram;
  const std::vector<float> mel =
      melSpectrogram.computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center).mel;
  ASSERT_EQ(mel.size(), 1001u * 128u);

  std::vector<SortformerFeatureLoader::Chunk> chunks;
  while (auto chunk = loader.next()) chunks.push_back(*chunk);
  ASSERT_EQ(chunks.size(), 21u);
  EXPECT_FALSE(loader.next().has_value());

  const auto& first = chunks.front();
  EXPECT_EQ(first.chunkLength, 104);
  EXPECT_EQ(first.leftOffset, 0);
  EXPECT_EQ(first.rightOffset, 56);
  EXPECT_EQ(first.chunkFeatures, std::vector<float>(mel.begin(), mel.begin() + 104 * 128));
  // The second core covers frames 48 to 95. 8 frames of left context move the start to 40, and 56
  // of right context move the end to 152.
  const auto& second = chunks[1];
  EXPECT_EQ(second.chunkLength, 112);
  EXPECT_EQ(second.leftOffset, 8);
  EXPECT_EQ(second.chunkFeatures,
            std::vector<float>(mel.begin() + 40 * 128, mel.begin() + 152 * 128));
  // Core 20 starts at 960, so the slice begins at 952 and holds 1001 - 952 = 49 frames, with
  // nothing left after the core for right context.
  const auto& last = chunks.back();
  EXPECT_EQ(last.chunkLength, 49);
  EXPECT_EQ(last.leftOffset, 8);
  EXPECT_EQ(last.rightOffset, 0);
  EXPECT_EQ(last.chunkFeatures, std::vector<float>(mel.begin() + 952 * 128, mel.end()));
}

TEST(SortformerFeatureLoaderTests, EmptyAudioYieldsNoChunk) {
  SortformerFeatureLoader loader(SortformerConfig::default_(), {});
  EXPECT_EQ(loader.numChunks(), 0);
  EXPECT_FALSE(loader.next().has_value());
}

TEST(SortformerFeatureLoaderTests, RefusesACoreSetBelowOneFrame) {
  SortformerConfig config = SortformerConfig::default_();
  config.chunkLen = 0;
  // Caught by hand rather than with EXPECT_THROW so that both the kind and the message can be
  // checked.
  try {
    SortformerFeatureLoader loader(config, std::vector<float>(16000, 0.0f));
    FAIL() << "a loader without a core was built";
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
    EXPECT_EQ(error.errorDescription(), "Configuration error: chunkLen must be at least 1");
  }
}

TEST(SortformerErrorTests, DescriptionsJoinTheKindsPrefixAndMessage) {
  using Kind = SortformerError::Kind;
  struct Row {
    Kind kind;
    const char* message;
    const char* description;
  };
  // The last two kinds expect a complete sentence without a prefix. An empty message after a
  // prefix leaves the prefix with its trailing space.
  const Row rows[] = {
      {Kind::modelLoadFailed, "x", "Failed to load Sortformer model: x"},
      {Kind::preprocessorFailed, "x", "Preprocessor failed: x"},
      {Kind::inferenceFailed, "x", "Inference failed: x"},
      {Kind::invalidState, "x", "Invalid state: x"},
      {Kind::configurationError, "x", "Configuration error: x"},
      {Kind::insufficientChunkLength, "", "Insufficient chunk length: "},
      {Kind::insufficientPredsLength, "x", "Insufficient preds length: x"},
      {Kind::notInitialized, "", "Sortformer diarizer not initialized. Call initialize() first."},
      {Kind::invalidAudioData, "", "Invalid audio data provided."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    const SortformerError error(row.kind, row.message);
    EXPECT_EQ(error.errorDescription(), row.description);
    // what() gives a char pointer, so STREQ compares the text where EQ would compare addresses.
    EXPECT_STREQ(error.what(), row.description);
    const auto copy = error.clone();
    EXPECT_EQ(copy->errorDescription(), row.description);
  }
}

}  // namespace
}  // namespace sonarelle::testing
