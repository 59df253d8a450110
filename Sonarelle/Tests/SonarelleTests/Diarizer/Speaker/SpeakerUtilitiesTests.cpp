/*
 * Checks the stateless speaker functions: distance, validation, assignment, creation, blending,
 * and changes to a history passed in and handed back. Results are returned as values, and refusals
 * show up as an infinite distance, false, an empty optional or a failure reason. Many refusals are
 * also logged, so QuietLogs is created before the calls whose messages matter and compared with
 * exact text. The expectations build on each other: validation decides which vectors may be
 * blended or stored, and the history functions report whether the caller should recalculate the
 * mean.
 */
#include "Diarizer/Clustering/SpeakerUtilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "SpeakerTestSupport.h"

namespace {

namespace SU = sonarelle::SpeakerUtilities;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using platform::Date;
using platform::UUID;
using sonarelle::RawEmbedding;
using sonarelle::Speaker;
using sonarelle::testing::basis;
using sonarelle::testing::history;
using sonarelle::testing::QuietLogs;

// Serves both as a bad vector component and as the distance returned when two embeddings cannot be
// compared.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// QuietLogs::of filters on this text, so it must equal the logger's category exactly; with any
// other text the filter would return no messages from it.
const char* const kCategory = "SpeakerUtilities";

// Distance is one minus the cosine, running from 0 for the same direction to 2 for opposite ones,
// and length does not matter. For {1, 1} and {-3, -3} the dot product is -6 and the lengths
// multiply to 6, so the cosine is -1 and the distance 2. Refusals return infinity, which no finite
// limit accepts.
TEST(SpeakerUtilitiesTests, CosineDistanceAndItsRefusals) {
  struct Case {
    std::vector<float> a;
    std::vector<float> b;
    float distance;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {{1, 0}, {1, 0}, 0, {}},
      {{1, 0}, {0, 1}, 1, {}},
      {{1, 0}, {-1, 0}, 2, {}},
      {{2, 0}, {3, 0}, 0, {}},
      {{1, 1}, {-3, -3}, 2, {}},
      {{}, {}, kInf, {"Invalid embeddings: a.count=0, b.count=0"}},
      {{1, 2}, {1}, kInf, {"Invalid embeddings: a.count=2, b.count=1"}},
      {{0, 0}, {1, 0}, kInf, {"Zero magnitude embedding detected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " " + ::testing::PrintToString(c.b));
    // Created inside the loop, so that each case is compared with its own messages and not with
    // those of earlier cases.
    QuietLogs logs;
    EXPECT_FLOAT_EQ(SU::cosineDistance(c.a, c.b), c.distance);
    EXPECT_EQ(logs.of(kCategory), c.logs);
  }
}

// The order is emptiness, then magnitude, then finite components, and the messages reveal it. An
// infinite component gives an infinite magnitude, passes the floor and is caught last. NaN fails
// the magnitude check already, so that check must reject whatever is not above the minimum;
// testing for "at or below" instead would let NaN through and change the message.
TEST(SpeakerUtilitiesTests, ValidateEmbeddingChecksInOrder) {
  struct Case {
    std::vector<float> embedding;
    bool valid;
    std::string log;
  };
  // The first case has length of about 0.1005, just above the minimum of 0.1. A length of exactly
  // the minimum is refused.
  const Case cases[] = {
      {{0.06f, 0.08f, 0.01f}, true, ""},
      {{}, false, "Empty embedding"},
      {{0.05f, 0.05f}, false, "Low magnitude embedding: 0.07071068"},
      {{0.1f}, false, "Low magnitude embedding: 0.1"},
      {{1, kInf}, false, "Embedding contains NaN or Inf"},
      {{1, kNaN}, false, "Low magnitude embedding: nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.embedding));
    QuietLogs logs;
    EXPECT_EQ(SU::validateEmbedding(c.embedding, 0.1f), c.valid);
    EXPECT_EQ(logs.of(kCategory),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

// A very close match is assigned whatever its duration, while other matches need both enough
// speech and a distance below the limit. Updating the embedding is stricter than assigning: at
// distance 0.1 a duration of 0.5 does not update and 4.0 does. The distance limit excludes its
// boundary, so 0.65 is already too far.
TEST(SpeakerUtilitiesTests, ShouldAssignSpeakerUnderTheMacPreset) {
  struct Case {
    float distance;
    float duration;
    bool assign;
    bool update;
    const char* reason;
  };
  const Case cases[] = {
      {0.1f, 0.5f, true, false, "Very high confidence match"},
      {0.1f, 4.0f, true, true, "Very high confidence match"},
      {0.5f, 2.0f, true, false, "Sufficient confidence and duration"},
      {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
      {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},  // beyond the update distance
      {0.5f, 0.5f, false, false, "Duration too short"},
      {0.65f, 10.0f, false, false, "Distance too far"},
      {0.7f, 10.0f, false, false, "Distance too far"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.distance << " " << c.duration);
    const SU::AssignmentDecision decision =
        SU::shouldAssignSpeaker(c.distance, c.duration, SU::AssignmentConfig::macOS());
    EXPECT_EQ(decision.shouldAssign, c.assign);
    EXPECT_EQ(decision.shouldUpdate, c.update);
    EXPECT_EQ(decision.reason, c.reason);
    // Confidence is one minus distance for refusals as well: a distance of 0.7 reports 0.3.
    EXPECT_FLOAT_EQ(decision.confidence, 1 - c.distance);
  }
  const SU::AssignmentConfig iOS = SU::AssignmentConfig::iOS();
  EXPECT_EQ(iOS.maxDistanceForAssignment, 0.55f);
  // The preset chosen for the running platform must carry the 0.65 limit, so this expectation
  // would fail where current() picks the iOS one.
  EXPECT_EQ(SU::AssignmentConfig::current().maxDistanceForAssignment, 0.65f);
}

// The query {1, 0.9} lies about 0.0014 from both b and c and about 0.33 from a. The tie goes to b
// because a later candidate must be strictly closer to replace the best so far.
TEST(SpeakerUtilitiesTests, FindClosestSpeakerKeepsTheEarliestOfEqualDistances) {
  const std::vector<Speaker> candidates = {Speaker("a", "A", {0, 1}), Speaker("b", "B", {1, 1}),
                                           Speaker("c", "C", {1, 1})};
  const SU::ClosestSpeaker closest = SU::findClosestSpeaker({1, 0.9f}, candidates);
  ASSERT_TRUE(closest.speaker.has_value());
  EXPECT_EQ(closest.speaker->id, "b");

  // With no candidates the distance stays infinite, so a caller that compares it with a limit gets
  // no match.
  const SU::ClosestSpeaker none = SU::findClosestSpeaker({1, 0}, {});
  EXPECT_FALSE(none.speaker.has_value());
  EXPECT_EQ(none.distance, kInf);
}

// Duration is compared with an inclusive minimum of 4.0: 4.0 is accepted and 3.5 refused. A
// missing name is built from the id, and {3, 4} is stored with unit length.
TEST(SpeakerUtilitiesTests, SpeakerCreationIsValidatedFirst) {
  const SU::AssignmentConfig config = SU::AssignmentConfig::macOS();
  const SU::SpeakerCreationResult created = SU::validateSpeakerCreation("7", std::nullopt, 4.0f,
                                                                        {3, 4}, config);
  ASSERT_TRUE(created.isSuccess());
  EXPECT_EQ(created.params()->name, "Speaker 7");
  EXPECT_THAT(created.params()->embedding, ElementsAre(FloatNear(0.6f, 1e-6), FloatNear(0.8f, 1e-6)));
  EXPECT_EQ(created.params()->createdAt, created.params()->updatedAt);

  QuietLogs logs;
  const SU::SpeakerCreationResult shortSpeech =
      SU::validateSpeakerCreation("7", std::nullopt, 3.5f, {3, 4}, config);
  // The reason is a pointer, checked for null before it is read.
  ASSERT_NE(shortSpeech.failureReason(), nullptr);
  EXPECT_EQ(*shortSpeech.failureReason(), "Duration 3.5 < minimum 4.0");
  // A duration of 5 clears the minimum, which leaves the vector's length of 0.01 as the cause of
  // this failure.
  const SU::SpeakerCreationResult weak =
      SU::validateSpeakerCreation("7", std::nullopt, 5, {0.01f, 0}, config);
  EXPECT_EQ(*weak.failureReason(), "Invalid embedding: failed quality checks");

  // Drops what the refusals above may have logged, so that the match below sees just the message
  // of createSpeaker.
  logs.clear();
  EXPECT_FALSE(SU::createSpeaker("8", "Eight", 1, {1, 0}, config).has_value());
  EXPECT_THAT(logs.of(kCategory), ElementsAre("Failed to create speaker: Duration 1.0 < minimum 4.0"));
  const std::optional<Speaker> speaker = SU::createSpeaker("8", "Eight", 6, {0, 2}, config);
  ASSERT_TRUE(speaker.has_value());
  EXPECT_EQ(speaker->name, "Eight");
  EXPECT_THAT(speaker->currentEmbedding, ElementsAre(0.0f, 1.0f));
  EXPECT_EQ(speaker->updateCount, 1);
  EXPECT_FALSE(speaker->isPermanent);
}

// Both inputs are normalised before weighting, otherwise the longer one would pull harder. {2, 0}
// and {0, 5} become unit axes, the blend is [0.9, 0.1], and dividing by its length 0.9055 gives
// about [0.994, 0.110].
TEST(SpeakerUtilitiesTests, UpdateEmbeddingBlendsNormalisedVectors) {
  const auto blend = SU::updateEmbedding({2, 0}, {0, 5}, 0.9f);
  const float norm = std::hypot(0.9f, 0.1f);
  ASSERT_TRUE(blend.has_value());
  EXPECT_THAT(*blend, ElementsAre(FloatNear(0.9f / norm, 1e-6), FloatNear(0.1f / norm, 1e-6)));

  QuietLogs logs;
  // Three refusals give four messages. An empty or mismatched input is refused before validation,
  // so it logs one line; the weak vector passes the length check, and validation logs its own line
  // first.
  EXPECT_FALSE(SU::updateEmbedding({}, {0, 1}, 0.9f).has_value());
  EXPECT_FALSE(SU::updateEmbedding({1, 0, 0}, {0, 1}, 0.9f).has_value());
  EXPECT_FALSE(SU::updateEmbedding({1, 0}, {0, 0.05f}, 0.9f).has_value());
  EXPECT_THAT(logs.of(kCategory),
              ElementsAre("Invalid embeddings for update", "Invalid embeddings for update",
                          "Low magnitude embedding: 0.05", "Invalid embeddings for update"));
}

// Recalculation is requested when an old entry was dropped or when the new history holds more than
// two entries: 2 to 3 asks for it, 1 to 2 does not. As with Speaker, 53 entries stay 53, since one
// add removes at most one.
TEST(SpeakerUtilitiesTests, AddRawEmbeddingRespectsTheCapacity) {
  struct Case {
    int held;
    size_t count;
    bool recalculate;
    bool firstRemoved;
  };
  const Case cases[] = {{50, 50, true, true}, {53, 53, true, true}, {2, 3, true, false},
                        {1, 2, false, false}, {0, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    const std::vector<RawEmbedding> held = history(c.held, 0);
    const UUID segment = UUID::random();
    const auto added = SU::addRawEmbedding(held, segment, {0, 4}, Date(99), 50);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->updated.size(), c.count);
    EXPECT_EQ(added->shouldRecalculate, c.recalculate);
    EXPECT_EQ(added->updated.back().segmentId, segment);
    EXPECT_THAT(added->updated.back().embedding, ElementsAre(0.0f, 1.0f));
    // Index 1 exists only when two or more entries were held, and an empty history has no old
    // front to compare.
    if (c.held > 1) {
      EXPECT_EQ(added->updated.front().segmentId, held[c.firstRemoved ? 1 : 0].segmentId);
    }
  }
  QuietLogs logs;
  const UUID segment = *UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_FALSE(SU::addRawEmbedding({}, segment, {0, 0}, Date(), 50).has_value());
  // Looks at the final message alone, so earlier validation messages do not matter. The id is
  // logged in upper case although it was parsed from lower case.
  EXPECT_EQ(logs.of(kCategory).back(),
            "Invalid embedding for segment E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

// Recalculation makes sense when something was removed and something is left. Removing the sole
// entry leaves nothing to average, and an unknown id changes nothing, so both report false.
TEST(SpeakerUtilitiesTests, RemoveRawEmbeddingReportsWhatRemains) {
  const std::vector<RawEmbedding> one = history(1, 0);
  const SU::RawEmbeddingRemoval removed = SU::removeRawEmbedding(one, one[0].segmentId);
  EXPECT_TRUE(removed.updated.empty());
  ASSERT_TRUE(removed.removed.has_value());
  EXPECT_EQ(removed.removed->segmentId, one[0].segmentId);
  EXPECT_FALSE(removed.shouldRecalculate);

  const std::vector<RawEmbedding> two = history(2, 0);
  EXPECT_TRUE(SU::removeRawEmbedding(two, two[1].segmentId).shouldRecalculate);
  const SU::RawEmbeddingRemoval missing = SU::removeRawEmbedding(two, UUID::random());
  EXPECT_EQ(missing.updated.size(), 2u);
  EXPECT_FALSE(missing.removed.has_value());
  EXPECT_FALSE(missing.shouldRecalculate);
}

// The blend starts from the main embedding passed in, not from the history mean that
// Speaker::updateMainEmbedding uses: 0.9 of [1, 0] plus 0.1 of [0, 1], normalised. The duration
// becomes 3 + 1.5 = 4.5, and the third history entry triggers the request to recalculate.
TEST(SpeakerUtilitiesTests, UpdateSpeakerWithSegment) {
  const std::vector<RawEmbedding> held = history(2, 0);
  const auto result =
      SU::updateSpeakerWithSegment({1, 0}, held, 3, {0, 2}, 1.5f, UUID::random(), 0.9f, 1.0f);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->updatedMainEmbedding.has_value());
  const float norm = std::hypot(0.9f, 0.1f);
  EXPECT_THAT(*result->updatedMainEmbedding,
              ElementsAre(FloatNear(0.9f / norm, 1e-6), FloatNear(0.1f / norm, 1e-6)));
  EXPECT_EQ(result->updatedRawEmbeddings.size(), 3u);
  EXPECT_EQ(result->updatedDuration, 4.5f);
  EXPECT_TRUE(result->shouldRecalculate);

  QuietLogs logs;
  // A segment of another length still yields a result, with its entry stored but no new main
  // embedding. Callers must therefore check that optional separately from the result itself.
  const auto otherLength =
      SU::updateSpeakerWithSegment({1, 0, 0}, {}, 0, {0, 2}, 1.5f, UUID::random(), 0.9f, 1.0f);
  ASSERT_TRUE(otherLength.has_value());
  EXPECT_FALSE(otherLength->updatedMainEmbedding.has_value());
  EXPECT_EQ(otherLength->updatedRawEmbeddings.size(), 1u);
  EXPECT_FALSE(otherLength->shouldRecalculate);
  // Here there is no result at all: 0.5 is below the minimum duration of 1.0, and the zero vector
  // below fails validation however long the segment is.
  EXPECT_FALSE(
      SU::updateSpeakerWithSegment({1, 0}, {}, 0, {0, 2}, 0.5f, UUID::random(), 0.9f, 1.0f));
  EXPECT_FALSE(
      SU::updateSpeakerWithSegment({1, 0}, {}, 0, {0, 0}, 5.0f, UUID::random(), 0.9f, 1.0f));
}

// All of the first speaker's times (100 to 129) are later than the second's (0 to 29). Keeping 50
// therefore takes its 30 entries and the newest 20 of the other, times 29 to 10, in descending
// order.
TEST(SpeakerUtilitiesTests, MergeSpeakersKeepsTheNewestBeyondTheCapacity) {
  std::vector<RawEmbedding> first;
  std::vector<RawEmbedding> second;
  for (int i = 0; i < 30; ++i) {
    first.emplace_back(UUID::random(), basis(0, 2), Date(100 + i));  // the newer speaker
    second.emplace_back(UUID::random(), basis(1, 2), Date(i));
  }
  const SU::SpeakerMerge merged = SU::mergeSpeakers(first, 2, second, 3, 50);
  ASSERT_EQ(merged.mergedRaw.size(), 50u);
  EXPECT_EQ(merged.mergedRaw.front().segmentId, first[29].segmentId);
  EXPECT_EQ(merged.mergedRaw[29].segmentId, first[0].segmentId);
  EXPECT_EQ(merged.mergedRaw[30].segmentId, second[29].segmentId);
  EXPECT_EQ(merged.mergedRaw.back().segmentId, second[10].segmentId);
  EXPECT_EQ(merged.mergedDuration, 5.0f);
  ASSERT_TRUE(merged.newMainEmbedding.has_value());
  // The mean is weighted by surviving entries, 30 against 20, which normalises to about [0.832,
  // 0.555].
  EXPECT_THAT(*merged.newMainEmbedding,
              ElementsAre(FloatNear(30 / std::hypot(30.0f, 20.0f), 1e-6),
                          FloatNear(20 / std::hypot(30.0f, 20.0f), 1e-6)));

  const std::vector<RawEmbedding> a(first.begin(), first.begin() + 20);
  const std::vector<RawEmbedding> b(second.begin(), second.begin() + 20);
  // Forty entries fit, so they stay in joined order with no sorting: a[0] leads although a[19] is
  // newer.
  const SU::SpeakerMerge within = SU::mergeSpeakers(a, 0, b, 0, 50);
  ASSERT_EQ(within.mergedRaw.size(), 40u);
  EXPECT_EQ(within.mergedRaw[0].segmentId, a[0].segmentId);
  EXPECT_EQ(within.mergedRaw[20].segmentId, b[0].segmentId);
}

// The first vector sets the length and others that differ are skipped. An empty first vector thus
// yields no average, even with a usable one after it.
TEST(SpeakerUtilitiesTests, AverageEmbeddingsSkipsOtherLengths) {
  const auto average = SU::averageEmbeddings({{1, 0}, {0, 1}, {1, 1, 1}});
  ASSERT_TRUE(average.has_value());
  EXPECT_THAT(*average, ElementsAre(FloatNear(0.70710677f, 1e-6), FloatNear(0.70710677f, 1e-6)));
  EXPECT_FALSE(SU::averageEmbeddings({}).has_value());
  EXPECT_FALSE(SU::averageEmbeddings({{}, {1, 0}}).has_value());
}

}  // namespace
