#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ASR/Paraformer/ParaformerManager.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "ParaformerFixtures.h"

namespace sonarelle {
namespace {

namespace Ids = testing::ParaformerIds;
using platform::MLMultiArray;

// The timestamp placement on its own: a manager over the fixture vocabulary (its models are
// never run), decoder logits that peak at chosen ids, weights and audio made to measure.
class ParaformerTimestampsTests : public ::testing::Test {
 protected:
  ParaformerTimestampsTests() : manager_(models()) {}

  static ParaformerModels models() {
    ParaformerModels models;
    const auto pieces = testing::paraformerFixturePieces();
    for (std::size_t i = 0; i < pieces.size(); ++i) models.vocabulary[static_cast<int>(i)] = pieces[i];
    auto unused = std::make_shared<platform::MLModelDouble>();
    models.preprocessor = models.encoder = models.cifAlphas = models.decoder = unused;
    return models;
  }
  static std::shared_ptr<MLMultiArray> logits(const std::vector<int>& ids) {
    auto array = MLMultiArray::make({1, 128, Ids::vocabularySize}, platform::MLMultiArrayDataType::float32);
    for (std::size_t k = 0; k < ids.size(); ++k) (*array)[{0, static_cast<int>(k), ids[k]}] = 10.0;
    return array;
  }
  // One second of audio, silent but for `voiced` stretches [from, to) of 10 ms frames at `level`.
  static std::vector<float> audio(const std::vector<std::pair<int, int>>& voiced, float level = 0.5f) {
    std::vector<float> samples(16000, 0.0f);
    for (const auto& [from, to] : voiced) {
      std::fill(samples.begin() + from * 160, samples.begin() + to * 160, level);
    }
    return samples;
  }
  std::vector<TimestampedSegment> place(const std::vector<int>& ids, const std::vector<float>& alphas,
                                        const std::vector<float>& samples) const {
    return manager_.decodeWithTimestamps(*logits(ids), static_cast<int>(ids.size()), alphas, samples);
  }

  ParaformerManager manager_;
};

void expectSegments(const std::vector<TimestampedSegment>& actual, const std::vector<TimestampedSegment>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].text, expected[i].text) << i;
    EXPECT_NEAR(actual[i].startTime, expected[i].startTime, 1e-6) << i;
    EXPECT_NEAR(actual[i].endTime, expected[i].endTime, 1e-6) << i;
  }
}

TEST_F(ParaformerTimestampsTests, HelpersFollowTheirRules) {
  const std::vector<float> ten = {9, 0, 8, 1, 7, 2, 6, 3, 5, 4};
  EXPECT_EQ(ParaformerManager::percentile(ten, 0.1f), 0.0f);  // index trunc(0.9)
  EXPECT_EQ(ParaformerManager::percentile(ten, 0.5f), 4.0f);  // index trunc(4.5)
  EXPECT_EQ(ParaformerManager::percentile(ten, 2.0f), 9.0f);
  EXPECT_EQ(ParaformerManager::percentile({}, 0.5f), 0.0f);

  EXPECT_EQ(ParaformerManager::smooth({3, 0, 3}, 3), (std::vector<float>{3, 0, 3}));
  EXPECT_EQ(ParaformerManager::smooth({3, 0, 3, 0}, 3), (std::vector<float>{1.5f, 2, 1, 1.5f}));
  EXPECT_EQ(ParaformerManager::smooth({3, 0, 3, 0}, 1), (std::vector<float>{3, 0, 3, 0}));

  EXPECT_TRUE(ParaformerManager::energyEnvelope(std::vector<float>(160, 1.0f), 16000, 0.01).empty());
  std::vector<float> samples(330, 0.5f);
  std::fill(samples.begin() + 160, samples.end(), -2.0f);
  const auto envelope = ParaformerManager::energyEnvelope(samples, 16000, 0.01);  // the last 10 dropped
  ASSERT_EQ(envelope.size(), 2u);
  EXPECT_FLOAT_EQ(envelope[0], 0.5f);
  EXPECT_FLOAT_EQ(envelope[1], 2.0f);

  EXPECT_EQ(ParaformerManager::cifWoHiddenFireIndices({0.6f, 0.6f, 0.6f, 0.9f, 2.5f}, 0.9999f),
            (std::vector<int>{1, 3, 4}));
}

TEST_F(ParaformerTimestampsTests, MatchingFireCountsKeepTheWeightsOtherCountsRescaleThem) {
  const std::vector<float> tenths(10, 0.1f);  // upsampled fires at 9, 19 and 29
  const auto voiced = audio({{10, 20}, {30, 40}});  // smoothed runs 9 … 20 and 29 … 40
  // Two pieces and three fires: fires at 0.18 s and 0.38 s pick the runs nearest to them.
  expectSegments(place({Ids::ok, Ids::go}, tenths, voiced), {{0.09, 0.20, "ok"}, {0.29, 0.40, "go"}});
  // One piece and three fires: rescaled to two fires (17 and 30), so 0.34 s picks the later run.
  expectSegments(place({Ids::ok}, tenths, voiced), {{0.29, 0.40, "ok"}});
}

TEST_F(ParaformerTimestampsTests, TokensWithoutAVoicedRunFollowTheCursor) {
  const std::vector<float> tenths(10, 0.1f);
  // No envelope at all (160 samples): every token by the cursor, capped at the audio's length.
  expectSegments(place({Ids::ok, Ids::go}, tenths, std::vector<float>(160, 0.5f)),
                 {{0, 0.01, "ok"}, {0.01, 0.01, "go"}});
  // Silence: the first token lasts until the next fire, the last one 2 × the median gap.
  expectSegments(place({Ids::ok, Ids::go}, tenths, audio({})), {{0, 0.2, "ok"}, {0.2, 0.6, "go"}});
  // One timed token: the last-token cap is 0.6 s.
  expectSegments(place({Ids::ok}, tenths, audio({})), {{0, 0.6, "ok"}});
}

TEST_F(ParaformerTimestampsTests, OnlyRunsOfThreeFramesCountAndTiesTakeTheEarlier) {
  const std::vector<float> tenths(10, 0.1f);  // one piece: its fire lands on 0.34 s (frame 34)
  // At 2e-4 a smoothed run is one frame shorter than the raw one: 2 raw frames make no run.
  expectSegments(place({Ids::ok}, tenths, audio({{30, 32}}, 2e-4f)), {{0, 0.6, "ok"}});
  expectSegments(place({Ids::ok}, tenths, audio({{30, 33}}, 2e-4f)), {{0.30, 0.32, "ok"}});
  // Runs 20 … 24 and 44 … 48 lie equally far from frame 34.
  expectSegments(place({Ids::ok}, tenths, audio({{21, 24}, {45, 48}})), {{0.20, 0.24, "ok"}});
}

TEST_F(ParaformerTimestampsTests, WordPiecesJoinIntoWords) {
  // Upsampled fires every 5 steps (0.1 s) from step 4: eight fires for seven pieces.
  const std::vector<float> weights(14, 0.2f);
  // "hel@@" + "lo" is one word over both tokens' times; a final "@@" loses its mark; a lone "▁"
  // gives nothing.
  const auto segments = place({Ids::hel, Ids::lo, Ids::boundary, Ids::wor, Ids::ld, Ids::ok, Ids::hel}, weights, audio({}));
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].text, "hello");
  EXPECT_EQ(segments[1].text, "world");
  EXPECT_EQ(segments[2].text, "ok");
  EXPECT_EQ(segments[3].text, "hel");
  EXPECT_NEAR(segments[0].startTime, 0, 1e-9);
  EXPECT_NEAR(segments[0].endTime, 0.2, 1e-6);  // two tokens of 0.1 s each
  EXPECT_NEAR(segments[1].startTime, 0.3, 1e-6);  // after the "▁" token's 0.1 s
  EXPECT_NEAR(segments[1].endTime, 0.5, 1e-6);
}

TEST_F(ParaformerTimestampsTests, NothingToPlaceGivesNoSegments) {
  EXPECT_TRUE(place({Ids::blank, Ids::sos, Ids::eos}, std::vector<float>(10, 0.1f), audio({})).empty());
  EXPECT_TRUE(place({Ids::unknown}, std::vector<float>(10, 0.1f), audio({})).empty());
  // Fewer than two fires even after rescaling.
  EXPECT_TRUE(place({Ids::ok}, {}, audio({})).empty());
}

}  // namespace
}  // namespace sonarelle
