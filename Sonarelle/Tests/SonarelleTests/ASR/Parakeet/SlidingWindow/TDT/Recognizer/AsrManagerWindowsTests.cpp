// The window step of a streaming caller: carried state or a restart at the transcript's last
// word, the seam rules and the de-duplication of what a window repeats; and the single window.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "RecognizerTestSupport.h"
#include "TdtFrontEndDoubles.h"
#include "ThrownError.h"

namespace {

using sonarelle::AsrManager;
using sonarelle::AsrModels;
using sonarelle::AsrModelVersion;
using sonarelle::InferenceLengthPolicy;
using sonarelle::TdtDecoderState;
using namespace sonarelle::testing;

using Chunk = AsrManager::ChunkTranscription;

// The transcript ▁the ▁cat s at global frames 140, 160, 170.
const std::vector<int> kPrevious{kThe, kCat, kS};
const std::vector<int> kPreviousFrames{140, 160, 170};

Chunk step(AsrManager& manager, const TokenPlan& windowPlan, int globalFrameOffset,
           const std::vector<int>& previous, const std::optional<std::vector<int>>& frames,
           int floor = 0, TdtDecoderState* carried = nullptr) {
  TdtDecoderState fresh = TdtDecoderState::make(2);
  TdtDecoderState& state = carried ? *carried : fresh;
  return manager.transcribeChunk(planAudio(windowPlan, 240000, 8192), state, previous, frames,
                                 globalFrameOffset, false, std::nullopt, floor);
}

TEST(AsrManagerWindowsTests, AWordStartRestartWithholdsTokensBeforeTheResumeMargin) {
  const auto manager = readableManager();
  // Resume at ▁cat (frame 160): with the window at frame 100, tokens before window frame 55 are
  // withheld. ▁y at 55 starts the window at a word boundary before "cats", so it replaces it.
  const TokenPlan plan{{40, kThe, 0, 0}, {54, kX, 0, 0}, {55, kY, 0, 0},
                       {60, kCat, 0, 0}, {70, kS, 0, 0},  {90, kSat, 0, 0}};
  const Chunk chunk = step(*manager, plan, 100, kPrevious, kPreviousFrames);
  EXPECT_EQ(chunk.tokens, (std::vector<int>{kY, kCat, kS, kSat}));
  EXPECT_EQ(chunk.timestamps, (std::vector<int>{55, 60, 70, 90}));
  EXPECT_EQ(chunk.confidences, (std::vector<float>{0.9f, 0.9f, 0.9f, 0.9f}));
  EXPECT_EQ(chunk.droppedPreviousTokens, 2);
  EXPECT_EQ(chunk.encoderSequenceLength, 188);

  // Without ▁y the window repeats "cats" at its frames: the repeat goes and "cats" stays.
  const TokenPlan repeat{{40, kThe, 0, 0}, {60, kCat, 0, 0}, {70, kS, 0, 0}, {90, kSat, 0, 0}};
  const Chunk repeated = step(*manager, repeat, 100, kPrevious, kPreviousFrames);
  EXPECT_EQ(repeated.tokens, std::vector<int>{kSat});
  EXPECT_EQ(repeated.timestamps, std::vector<int>{90});
  EXPECT_EQ(repeated.droppedPreviousTokens, 0);

  // With the window at frame 200 the threshold is max(0, −45): everything is emitted.
  const TokenPlan later{{3, kDog, 0, 0}, {30, kRan, 0, 0}};
  const Chunk afterwards = step(*manager, later, 200, kPrevious, kPreviousFrames);
  EXPECT_EQ(afterwards.tokens, (std::vector<int>{kDog, kRan}));
  EXPECT_EQ(afterwards.timestamps, (std::vector<int>{3, 30}));
  EXPECT_EQ(afterwards.droppedPreviousTokens, 0);
}

TEST(AsrManagerWindowsTests, TheStableFloorMovesTheRestartIntoTheLastWord) {
  const auto manager = readableManager();
  // Floor 2: resume at s (frame 170, threshold 65). The window republishes ▁cat at 166, within
  // 10 frames of the published one at 160: it goes, and so does the repeated s.
  const TokenPlan plan{{66, kCat, 0, 0}, {70, kS, 0, 0}, {90, kSat, 0, 0}};
  const Chunk floored = step(*manager, plan, 100, kPrevious, kPreviousFrames, 2);
  EXPECT_EQ(floored.tokens, std::vector<int>{kSat});
  EXPECT_EQ(floored.timestamps, std::vector<int>{90});
  EXPECT_EQ(floored.droppedPreviousTokens, 0);

  // Floor 3 lies past the transcript: a fallback restart from its largest frame (170), no
  // reconciliation, and the overlap ▁cat s found by the de-duplication.
  const Chunk fallback = step(*manager, plan, 100, kPrevious, kPreviousFrames, 3);
  EXPECT_EQ(fallback.tokens, std::vector<int>{kSat});
  EXPECT_EQ(fallback.droppedPreviousTokens, 0);
}

TEST(AsrManagerWindowsTests, FallbackRestartsAndCarriedState) {
  const auto manager = readableManager();
  // A transcript whose only word starts at index 0: fallback from frame 140 (threshold 35). A
  // single repeated token is not an overlap, so ▁the comes back.
  const TokenPlan plan{{34, kX, 0, 0}, {40, kThe, 0, 0}, {90, kSat, 0, 0}};
  const Chunk single = step(*manager, plan, 100, {kThe}, std::vector<int>{140});
  EXPECT_EQ(single.tokens, (std::vector<int>{kThe, kSat}));
  EXPECT_EQ(single.timestamps, (std::vector<int>{40, 90}));

  // Frames of another length than the tokens: fallback from the largest frame (170), matching by
  // id alone.
  const Chunk mismatched = step(*manager, {{66, kCat, 0, 0}, {90, kS, 0, 0}, {95, kSat, 0, 0}}, 100,
                                kPrevious, std::vector<int>{160, 170});
  EXPECT_EQ(mismatched.tokens, std::vector<int>{kSat});

  // Without frames the state is carried: no threshold, the de-duplication by id alone.
  TdtDecoderState state = TdtDecoderState::make(2);
  const auto hidden = state.hiddenState;
  const Chunk carried = step(*manager, {{10, kCat, 0, 0}, {20, kS, 0, 0}, {30, kSat, 0, 0}}, 100,
                             kPrevious, std::nullopt, 0, &state);
  EXPECT_EQ(carried.tokens, std::vector<int>{kSat});
  EXPECT_EQ(carried.timestamps, std::vector<int>{30});
  EXPECT_EQ(state.hiddenState, hidden);  // advanced in place, not replaced
  EXPECT_EQ(state.lastToken, kSat);
}

TEST(AsrManagerWindowsTests, OnlyTheFirstWindowIsAlignedToWholeFrames) {
  AsrModels models = readableModelSet(AsrModelVersion::v3);
  // 100,001 samples aligned are 101,120; the encoder answers only to that actual length.
  auto encoder = std::make_shared<LengthGatedEncoder>(models.encoder, InferenceLengthPolicy{}, 101120);
  models.encoder = encoder;
  const auto manager = AsrManager::make(sonarelle::ASRConfig::default_(), models);
  const std::vector<float> audio = planAudio({{10, kThe, 0, 0}, {40, kCat, 0, 0}}, 100001, 8192);
  TdtDecoderState state = TdtDecoderState::make(2);
  const Chunk first = manager->transcribeChunk(audio, state, {}, std::nullopt, 0, false, std::nullopt, 0);
  EXPECT_EQ(first.tokens, (std::vector<int>{kThe, kCat}));
  EXPECT_EQ(first.droppedPreviousTokens, 0);
  EXPECT_EQ(encoder->calls().front().audioLength, 101120);

  const std::size_t before = encoder->calls().size();
  const Chunk later = manager->transcribeChunk(audio, state, {kDog}, std::nullopt, 500, false, std::nullopt, 0);
  EXPECT_EQ(encoder->calls().at(before).audioLength, 100001);
  EXPECT_TRUE(later.tokens.empty());

  EXPECT_EQ(thrownDescription([&] {
              manager->transcribeChunk(std::vector<float>(240001), state, {}, std::nullopt, 0, false,
                                       std::nullopt, 0);
            }),
            "ASR processing failed: A window holds at most 240000 samples, got 240001");
}

TEST(AsrManagerWindowsTests, DeduplicationRemovesWhatTheWindowRepeats) {
  const auto manager = readableManager();
  const std::set<int> punctuation{kPeriod};
  using Dedup = AsrManager::Deduplication;
  const struct {
    const char* name;
    std::vector<int> previous;
    std::optional<std::vector<int>> previousFrames;
    std::vector<int> current;
    std::optional<std::vector<int>> currentFrames;
    int tolerance;
    Dedup expected;
  } cases[] = {
      {"suffix-prefix overlap", {5, 6, 7}, std::nullopt, {6, 7, 8}, std::nullopt, 25, {{8}, 2}},
      {"overlap within the tolerance", {5, 6, 7}, {{10, 20, 30}}, {6, 7, 8}, {{22, 31, 40}}, 10, {{8}, 2}},
      {"a single repeated token is no overlap", {5, 6, 7}, std::nullopt, {7, 9}, std::nullopt, 25, {{7, 9}, 0}},
      {"repeated punctuation", {5, kPeriod}, std::nullopt, {kPeriod, 9}, std::nullopt, 25, {{9}, 1}},
      {"bounded search drops the tokens before the run", {1, 2, 3, 4, 5}, {{1, 2, 3, 4, 5}},
       {9, 4, 5, 6}, {{3, 4, 5, 6}}, 10, {{6}, 3}},
      {"frames 24 apart match in carried mode", {5, 6}, {{100, 110}}, {5, 6, 7}, {{124, 134, 150}}, 25,
       {{7}, 2}},
      {"but not after a restart", {5, 6}, {{100, 110}}, {5, 6, 7}, {{124, 134, 150}}, 10,
       {{5, 6, 7}, 0}},
      {"unknown frames match any frame", {5, 6}, {{100, 110}}, {5, 6, 7}, {{124, 134}}, 10, {{7}, 2}},
      {"nothing before", {}, std::nullopt, {5, 6}, std::nullopt, 25, {{5, 6}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager->removeDuplicateTokenSequence(c.previous, c.current, 12, c.previousFrames,
                                                    c.currentFrames, c.tolerance, &punctuation),
              c.expected);
  }
}

TEST(AsrManagerWindowsTests, StableCountIsTheTokensBeforeTheLastWordStart) {
  const auto manager = readableManager();
  EXPECT_EQ(manager->stableStreamingTokenCount({kThe, kCat}), 1);
  EXPECT_EQ(manager->stableStreamingTokenCount({kThe, kCat, kS}), 1);
  EXPECT_EQ(manager->stableStreamingTokenCount({kThe}), 0);
  EXPECT_EQ(manager->stableStreamingTokenCount({kS, kS}), 0);
  EXPECT_EQ(manager->stableStreamingTokenCount({}), 0);
}

TEST(AsrManagerWindowsTests, ASingleWindowIsPostProcessedIntoAResult) {
  const auto manager = readableManager();
  // 100,001 samples: the duration counts them before alignment and padding.
  const TokenPlan plan{{10, kThe, 2, 0}, {30, kUnknown, 0, 1}, {31, kCat, 0, 1}, {40, kS, 0, 3}};
  TdtDecoderState state = TdtDecoderState::make(2);
  const auto result = manager->transcribeWithState(planAudio(plan, 100001, 8192), state);
  EXPECT_EQ(result.text, "the cats");
  EXPECT_DOUBLE_EQ(result.duration, 100001 / 16000.0);
  EXPECT_FLOAT_EQ(result.confidence, (0.9f + 0.7f + 0.3f) / 3);
  ASSERT_TRUE(result.tokenTimings);
  ASSERT_EQ(result.tokenTimings->size(), 3u);  // "<unk>" dropped
  EXPECT_EQ((*result.tokenTimings)[0].token, " the");
  EXPECT_DOUBLE_EQ((*result.tokenTimings)[0].startTime, 9 * 0.08);
  EXPECT_DOUBLE_EQ((*result.tokenTimings)[0].endTime, 9 * 0.08 + 2 * 0.08);
  EXPECT_EQ((*result.tokenTimings)[2].token, "s");
  EXPECT_FALSE(result.performanceMetrics);
  EXPECT_FALSE(result.ctcDetectedTerms);
  EXPECT_EQ(state.lastToken, kS);
}

}  // namespace
