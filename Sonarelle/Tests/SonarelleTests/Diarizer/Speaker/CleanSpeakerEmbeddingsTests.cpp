/*
 * Checks how one clean embedding per speaker is distilled from a diarization result: other
 * speakers' time is cut out of each chunk, overlapping chunks split the time they share, outliers
 * from the medoid are dropped and the rest are averaged by weight. The tests build small results
 * from turns and chunks, then call the cleaning through one wrapper whose bounds let everything
 * pass, so that each test tightens only the limit it examines. Tests that check log lines hold a
 * log capture for their whole body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Diarizer/Clustering/SpeakerUtilities.h"
#include "Diarizer/Core/DiarizerTypes.h"
#include "SpeakerTestSupport.h"

namespace {

namespace SU = sonarelle::SpeakerUtilities;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::IsEmpty;
using sonarelle::ChunkEmbedding;
using sonarelle::DiarizationResult;
using sonarelle::TimedSpeakerSegment;
using sonarelle::testing::basis;
using sonarelle::testing::QuietLogs;
using SU::Interval;

const char* const kCategory = "SpeakerUtilities";

TimedSpeakerSegment turn(const std::string& speaker, float start, float end) {
  return TimedSpeakerSegment(speaker, {}, start, end, 1);
}

ChunkEmbedding chunk(const std::string& speaker, double start, double end,
                     std::vector<float> embedding) {
  return ChunkEmbedding{speaker, 0, 0, start, end, std::move(embedding), {}};
}

// Sets chunkEmbeddings even when the list is empty, which the cleaning treats differently from a
// result where the field was never set.
DiarizationResult resultOf(std::vector<TimedSpeakerSegment> segments,
                           std::vector<ChunkEmbedding> chunks) {
  DiarizationResult result;
  result.segments = std::move(segments);
  result.chunkEmbeddings = std::move(chunks);
  return result;
}

// Runs the cleaning with permissive bounds unless a test tightens one.
struct Bounds {
  double minChunkCleanSpeech = 0;
  double minTotalCleanSpeech = 0;
  // Cosine distance never exceeds 2, so this default rejects no chunk.
  float maxDistanceToMedoid = 2;
  double minConsensus = 0;
  int minChunks = 1;
};

std::map<std::string, std::vector<float>> clean(const DiarizationResult& result,
                                                Bounds bounds = {}) {
  return SU::cleanEmbeddingsBySpeaker(result, bounds.minChunkCleanSpeech,
                                      bounds.minTotalCleanSpeech, bounds.maxDistanceToMedoid,
                                      bounds.minConsensus, bounds.minChunks);
}

TEST(CleanSpeakerEmbeddingsTests, IntervalHelpers) {
  // Input order doesn't matter: 0–2 and 2–3 touch and become one interval, and the empty 4–4
  // disappears.
  EXPECT_THAT(SU::merged({{5, 6}, {0, 2}, {2, 3}, {4, 4}}),
              ElementsAre(Interval{0, 3}, Interval{5, 6}));
  EXPECT_THAT(SU::merged({{0, 5}, {1, 2}, {4, 7}}), ElementsAre(Interval{0, 7}));
  // The cut at 5–12 reaches past the end, so it simply shortens the interval to 5.
  EXPECT_THAT(SU::subtract({{0, 10}}, {{2, 3}, {5, 12}}), ElementsAre(Interval{0, 2}, Interval{3, 5}));
  EXPECT_THAT(SU::subtract({{0, 4}, {6, 8}}, {{-1, 1}}),
              ElementsAre(Interval{1, 4}, Interval{6, 8}));
  // Each list has 2 s to itself and half of the shared 2–4 s, hence 2 + 1 = 3.
  EXPECT_THAT(SU::sharedWeights({{{0, 4}}, {{2, 6}}}), ElementsAre(3.0f, 3.0f));
  EXPECT_THAT(SU::sharedWeights({{{0, 2}}, {{2, 4}}}), ElementsAre(2.0f, 2.0f));
  EXPECT_THAT(SU::sharedWeights({{}, {{1, 2}}, {{1, 1}}}), ElementsAre(0.0f, 1.0f, 0.0f));
  // Seconds 0–1 and 2–3 are split in two and 1–2 in three: 0.5 + 1/3 + 0.5 = 4/3 for the long
  // lists and 1/3 for the short one. The weights add up to the 3 s covered, so no time is counted
  // twice.
  EXPECT_THAT(SU::sharedWeights({{{0, 3}}, {{0, 3}}, {{1, 2}}}),
              ElementsAre(FloatNear(4.0f / 3, 1e-6), FloatNear(4.0f / 3, 1e-6),
                          FloatNear(1.0f / 3, 1e-6)));
}

TEST(CleanSpeakerEmbeddingsTests, ChunkEmbeddingsAreNeeded) {
  QuietLogs logs;
  // Here chunkEmbeddings stays unset, which earns the warning; the empty list further down gives
  // an empty map silently.
  DiarizationResult without;
  without.segments.push_back(turn("A", 0, 5));
  EXPECT_THAT(clean(without), IsEmpty());
  EXPECT_THAT(logs.of(kCategory),
              ElementsAre("cleanEmbeddingsBySpeaker needs chunk embeddings; set "
                          "exposeChunkEmbeddings = true"));
  logs.clear();
  EXPECT_THAT(clean(resultOf({turn("A", 0, 5)}, {})), IsEmpty());
  EXPECT_THAT(logs.of(kCategory), IsEmpty());
}

TEST(CleanSpeakerEmbeddingsTests, CleanSpeechIsOwnSpeechMinusEveryoneElses) {
  // A speaks 0–10 s and B 8–12 s: A is alone for 8 s and B for 2 s.
  struct Case {
    const char* speaker;
    double minChunkCleanSpeech;
    bool kept;
  };
  // The minimum is inclusive: exactly 8 s or 2 s of clean speech is enough, and a millisecond more
  // is not reached.
  const Case cases[] = {{"A", 8.0, true}, {"A", 8.001, false}, {"B", 2.0, true},
                        {"B", 2.001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.speaker << " " << c.minChunkCleanSpeech);
    const DiarizationResult result =
        resultOf({turn("A", 0, 10), turn("B", 8, 12)},
                 {chunk("A", 0, 12, basis(0, 4)), chunk("B", 0, 12, basis(1, 4))});
    Bounds bounds;
    bounds.minChunkCleanSpeech = c.minChunkCleanSpeech;
    EXPECT_EQ(clean(result, bounds).count(c.speaker), c.kept ? 1u : 0u);
  }
}

TEST(CleanSpeakerEmbeddingsTests, ChunksAreWeightedByTheirShareOfCleanTime) {
  // A is alone over 0–6 s; the first chunk covers 0–4 s, the second 2–6 s, so the shared 2–4 s
  // splits evenly: weights 3 and 3. A third chunk is cut to 5–6 s and rejected, yet takes its
  // share of 5–6 s from the second chunk (which then weighs 2.5).
  const std::vector<float> first = {1, 0, 0, 0};
  const std::vector<float> second = {0, 2, 0, 0};
  const DiarizationResult result = resultOf(
      {turn("A", 0, 6)},
      {chunk("A", 0, 4, first), chunk("A", 2, 6, second), chunk("A", 5, 7, {0, 0, 3, 0})});
  Bounds bounds;
  // Rejects the third chunk, which has only 1 s of clean speech, while the other two have 4 s
  // each.
  bounds.minChunkCleanSpeech = 1.5;
  const auto embeddings = clean(result, bounds);
  ASSERT_EQ(embeddings.count("A"), 1u);
  // Embeddings are scaled to unit length before averaging, so the second one's length of 2 doesn't
  // double its influence. The sum (3, 2.5, 0, 0) is then normalised again, giving about (0.768,
  // 0.640, 0, 0).
  const float norm = std::hypot(3.0f, 2.5f);
  EXPECT_THAT(embeddings.at("A"), ElementsAre(FloatNear(3 / norm, 1e-6),
                                              FloatNear(2.5f / norm, 1e-6), 0.0f, 0.0f));

  // Kept weight 5.5 of 6: a consensus of 0.92 is out of reach, 0.91 is not.
  bounds.minConsensus = 0.92;
  EXPECT_THAT(clean(result, bounds), IsEmpty());
  bounds.minConsensus = 0.91;
  // The total is compared with the kept weight of 5.5, not with all 6 s, and equality passes.
  bounds.minTotalCleanSpeech = 5.5;
  EXPECT_EQ(clean(result, bounds).size(), 1u);
  bounds.minTotalCleanSpeech = 5.6;
  EXPECT_THAT(clean(result, bounds), IsEmpty());
}

TEST(CleanSpeakerEmbeddingsTests, TheMedoidDecidesWhichChunksStay) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> embeddings;
    float maxDistance;
    int minChunks;
    // No value means the speaker must be missing from the map; an empty vector means it must be
    // present, with its embedding left unchecked.
    std::optional<std::vector<float>> expected;
  };
  const std::vector<float> nearFirst = {0.8f, 0.6f, 0, 0};  // distance 0.2 from basis 0
  const std::vector<float> tilted = {0.6f, 0.8f, 0, 0};     // distance 0.4 from basis 0
  // Two chunks that disagree leave no entry even though one chunk would satisfy minChunks, whereas
  // three mutually distant chunks keep the first as medoid. In that three-way case every row sum
  // is 2 and both others lie 1 away, beyond 0.5, so one chunk remains and a minimum of 2 fails.
  const Case cases[] = {
      {"two within reach", {basis(0, 4), nearFirst}, 0.3f, 1, std::vector<float>{}},
      {"two too far apart", {basis(0, 4), tilted}, 0.3f, 1, std::nullopt},
      {"tied row sums pick the first", {basis(0, 4), basis(1, 4), basis(2, 4)}, 0.5f, 1,
       basis(0, 4)},
      {"one kept is too few", {basis(0, 4), basis(1, 4), basis(2, 4)}, 0.5f, 2, std::nullopt},
      {"one chunk is its own medoid", {basis(3, 4)}, 0.0f, 1, basis(3, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChunkEmbedding> chunks;
    // All chunks span the same 4 s, so they weigh the same and only the distances decide.
    for (const auto& embedding : c.embeddings) chunks.push_back(chunk("A", 0, 4, embedding));
    Bounds bounds;
    bounds.maxDistanceToMedoid = c.maxDistance;
    bounds.minChunks = c.minChunks;
    const auto embeddings = clean(resultOf({turn("A", 0, 4)}, chunks), bounds);
    ASSERT_EQ(embeddings.count("A"), c.expected ? 1u : 0u);
    if (c.expected && !c.expected->empty()) {
      EXPECT_EQ(embeddings.at("A"), *c.expected);
    }
  }
}

TEST(CleanSpeakerEmbeddingsTests, UnusableChunksAreSkipped) {
  QuietLogs logs;
  const float inf = std::numeric_limits<float>::infinity();
  // A chunk without a speaker and one with a non-finite value are dropped without a log line, and
  // the one of length 0.01 is dropped with one. A's result therefore comes from its fourth chunk
  // alone. B mixes lengths 4 and 3, which discards the whole speaker, not just the odd chunk.
  const DiarizationResult result = resultOf(
      {turn("A", 0, 4), turn("B", 5, 9)},
      {chunk("", 0, 4, basis(0, 4)), chunk("A", 0, 4, {inf, 0, 0, 0}),
       chunk("A", 0, 4, {0.01f, 0, 0, 0}), chunk("A", 0, 4, basis(1, 4)),
       chunk("B", 5, 9, basis(2, 4)), chunk("B", 5, 9, basis(2, 3))});
  const auto embeddings = clean(result);
  EXPECT_EQ(embeddings.at("A"), basis(1, 4));
  EXPECT_EQ(embeddings.count("B"), 0u);
  EXPECT_THAT(logs.of(kCategory),
              ElementsAre("Low magnitude embedding: 0.01", "Mixed embedding sizes for speaker B; skipping"));
}

TEST(CleanSpeakerEmbeddingsTests, NoCleanTimeGivesTheZeroVector) {
  // With no threshold at all, a chunk without clean speech is accepted with weight 0.
  const DiarizationResult result =
      resultOf({turn("A", 0, 4), turn("B", 0, 4)}, {chunk("A", 0, 4, basis(0, 4))});
  const auto embeddings = clean(result);
  // A zero total weight must not turn into a division by zero, so the result is zeros and not NaN.
  EXPECT_THAT(embeddings.at("A"), ElementsAre(0.0f, 0.0f, 0.0f, 0.0f));
  Bounds bounds;
  // Any positive minimum rejects the chunk, and the speaker then has no entry at all.
  bounds.minChunkCleanSpeech = 0.001;
  EXPECT_THAT(clean(result, bounds), IsEmpty());
}

}  // namespace
