// Unknown tokens out, token timings with the emission delay, and the result's confidence.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "Logging/LogCapture.h"
#include "RecognizerTestSupport.h"
#include "ScopedEnvironment.h"

namespace {

using sonarelle::AsrManager;
using sonarelle::TokenTiming;
using namespace sonarelle::testing;

constexpr double kFrame = 0.08;

std::shared_ptr<AsrManager> managerWithPieces(const std::map<int, std::string>& pieces) {
  sonarelle::AsrModels models = sharedTdtModelSet(sonarelle::AsrModelVersion::v3);
  models.vocabulary.clear();
  for (const auto& [id, piece] : pieces) models.vocabulary[id] = piece;
  return AsrManager::make(sonarelle::ASRConfig::default_(), models);
}

struct Span {
  int tokenId;
  double start;
  double end;
};

std::vector<Span> spansOf(const std::vector<TokenTiming>& timings) {
  std::vector<Span> spans;
  for (const TokenTiming& timing : timings) spans.push_back({timing.tokenId, timing.startTime, timing.endTime});
  return spans;
}

void expectSpans(const std::vector<TokenTiming>& timings, const std::vector<Span>& expected) {
  const std::vector<Span> spans = spansOf(timings);
  ASSERT_EQ(spans.size(), expected.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spans[i].tokenId, expected[i].tokenId);
    EXPECT_DOUBLE_EQ(spans[i].start, expected[i].start);
    EXPECT_DOUBLE_EQ(spans[i].end, expected[i].end);
  }
}

TEST(AsrManagerTokenPostProcessingTests, TimingsComeInFrameOrderWithEndsFromDurationsOrTheNextStart) {
  const auto manager = managerWithPieces({{5, "\u2581a"}, {7, "b"}, {9, "\u2581c"}});
  ScopedEnvironment environment;
  environment.set("TDT_EMISSION_DELAY_FRAMES", std::nullopt);

  // Equal frames, no durations: both start a frame early; the first ends a frame later.
  expectSpans(manager->createTokenTimings({5, 7}, {3, 3}, {0.9f, 0.8f}, {}),
              {{5, 2 * kFrame, 3 * kFrame}, {7, 2 * kFrame, 3 * kFrame}});
  // Sorted by frame; frame 0 never starts before 0.
  expectSpans(manager->createTokenTimings({5, 7, 9}, {10, 4, 12}, {1, 1, 1}, {}),
              {{7, 3 * kFrame, 9 * kFrame}, {5, 9 * kFrame, 11 * kFrame}, {9, 11 * kFrame, 12 * kFrame}});
  expectSpans(manager->createTokenTimings({5}, {0}, {1}, {}), {{5, 0, kFrame}});
  // A duration sets the end whatever comes next; a zero duration falls back to the next start.
  expectSpans(manager->createTokenTimings({5, 7, 9}, {10, 11, 20}, {1, 1, 1}, {3, 0, 0}),
              {{5, 9 * kFrame, 9 * kFrame + 3 * kFrame},
               {7, 10 * kFrame, 19 * kFrame},
               {9, 19 * kFrame, 20 * kFrame}});
  // A shorter durations list stops the pairing at its end.
  expectSpans(manager->createTokenTimings({5, 7}, {10, 11}, {1, 1}, {2}),
              {{5, 9 * kFrame, 9 * kFrame + 2 * kFrame}});
  // Lists of other lengths give nothing.
  EXPECT_TRUE(manager->createTokenTimings({5, 7}, {10}, {1, 1}, {}).empty());
  EXPECT_TRUE(manager->createTokenTimings({5, 7}, {10, 11}, {1}, {}).empty());
  EXPECT_TRUE(manager->createTokenTimings({}, {}, {}, {}).empty());

  // The text is the piece with "▁" as a space, untrimmed, or token_<id> without a piece.
  const auto timings = manager->createTokenTimings({5, 7, 42}, {1, 2, 3}, {0.9f, 0.7f, 0.6f}, {});
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].token, " a");
  EXPECT_EQ(timings[1].token, "b");
  EXPECT_EQ(timings[2].token, "token_42");
  EXPECT_EQ(timings[2].confidence, 0.6f);
}

TEST(AsrManagerTokenPostProcessingTests, EmissionDelayIsReadAtEveryCallWithoutOverflow) {
  const auto manager = managerWithPieces({{5, "\u2581a"}});
  const double saturated = static_cast<double>(std::numeric_limits<std::int64_t>::max()) * kFrame;
  const struct {
    std::optional<std::string> value;
    double start;  // of a token at frame 10
  } cases[] = {
      {std::nullopt, 9 * kFrame},
      {"0", 10 * kFrame},
      {"2", 8 * kFrame},
      {"-3", 13 * kFrame},
      {"+4", 6 * kFrame},
      {"x", 9 * kFrame},
      {"", 9 * kFrame},
      {" 2", 9 * kFrame},
      {"9223372036854775808", 9 * kFrame},  // beyond 64 bits: not a number
      {"9223372036854775807", 0},
      {"-9223372036854775807", saturated},
      {"-9223372036854775808", saturated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    ScopedEnvironment environment;
    environment.set("TDT_EMISSION_DELAY_FRAMES", c.value);
    const auto timings = manager->createTokenTimings({5}, {10}, {1}, {});
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, c.start);
    EXPECT_GE(timings[0].endTime, timings[0].startTime);
  }
}

TEST(AsrManagerTokenPostProcessingTests, ConfidenceIsTheClampedMean) {
  const auto manager = managerWithPieces({});
  platform::LogCapture log;
  EXPECT_FLOAT_EQ(manager->calculateConfidence(2, false, {0.9f, 0.7f}), 0.8f);
  EXPECT_FLOAT_EQ(manager->calculateConfidence(1, false, {0.05f}), 0.1f);
  EXPECT_FLOAT_EQ(manager->calculateConfidence(1, false, {1.2f}), 1.0f);
  EXPECT_FLOAT_EQ(manager->calculateConfidence(1, true, {0.9f}), 0.1f);
  EXPECT_FLOAT_EQ(manager->calculateConfidence(0, true, {}), 0.1f);
  EXPECT_TRUE(log.records().empty());

  EXPECT_FLOAT_EQ(manager->calculateConfidence(3, false, {0.9f, 0.9f}), 0.5f);
  EXPECT_FLOAT_EQ(manager->calculateConfidence(2, false, {}), 0.5f);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].category, "ASR");
  EXPECT_EQ(records[0].type, platform::OSLogType::error);  // the warning level
  EXPECT_EQ(records[0].message, "Expected token confidences but got none - this should not happen");
}

TEST(AsrManagerTokenPostProcessingTests, UnknownTokensGoWithTheirEntriesInListsOfTheSameLength) {
  const auto manager = managerWithPieces({{3, "<unk>"}, {4, "<unk>"}, {5, "\u2581a"}, {6, "<UNK>"}});
  using Lists = AsrManager::TokenLists;
  EXPECT_EQ(manager->droppingUnknownTokens({5, 3, 6, 4, 42}, {1, 2, 3, 4, 5}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f},
                                           {1, 1, 2, 2, 3}),
            (Lists{{5, 6, 42}, {1, 3, 5}, {0.1f, 0.3f, 0.5f}, {1, 2, 3}}));
  // A list of another length (here one confidence short, and no durations) stays as it is.
  EXPECT_EQ(manager->droppingUnknownTokens({5, 3, 4}, {1, 2, 3}, {0.1f, 0.2f}, {}),
            (Lists{{5}, {1}, {0.1f, 0.2f}, {}}));
  // Nothing unknown: everything unchanged, even lists of other lengths.
  EXPECT_EQ(manager->droppingUnknownTokens({5, 42}, {1}, {}, {7, 8, 9}), (Lists{{5, 42}, {1}, {}, {7, 8, 9}}));
}

}  // namespace
