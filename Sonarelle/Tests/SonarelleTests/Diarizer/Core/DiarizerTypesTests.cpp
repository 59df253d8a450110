#include "Diarizer/Core/DiarizerTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Foundation/Error.h"

namespace {

using sonarelle::ChunkEmbedding;
using sonarelle::PipelineTimings;
using sonarelle::TimedSpeakerSegment;

TEST(DiarizerTypesTests, TurnsDrawFreshIdsAndKeepSignedDurations) {
  const TimedSpeakerSegment first("S1", {0.5f}, 1.0f, 3.5f, 0.9f);
  const TimedSpeakerSegment second("S1", {0.5f}, 1.0f, 3.5f, 0.9f);
  EXPECT_FALSE(first.id == second.id);
  EXPECT_FLOAT_EQ(first.durationSeconds(), 2.5f);
  EXPECT_FLOAT_EQ(TimedSpeakerSegment("S1", {}, 2.0f, 2.0f, 0).durationSeconds(), 0.0f);
  EXPECT_FLOAT_EQ(TimedSpeakerSegment("S1", {}, 3.0f, 2.0f, 0).durationSeconds(), -1.0f);
}

TEST(DiarizerTypesTests, TimingsTotalsPercentagesAndBottleneck) {
  const PipelineTimings zero(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(zero.totalInferenceSeconds, 0);
  EXPECT_EQ(zero.totalProcessingSeconds, 0);
  EXPECT_TRUE(zero.stagePercentages().empty());
  EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

  const PipelineTimings timings(1, 2, 3, 4, 5, 5);
  EXPECT_EQ(timings.totalInferenceSeconds, 12);
  EXPECT_EQ(timings.totalProcessingSeconds, 20);
  const std::map<std::string, double> expected = {
      {"Model Compilation", 5},    {"Audio Loading", 10},      {"Segmentation", 15},
      {"Embedding Extraction", 20}, {"Speaker Clustering", 25}, {"Post Processing", 25}};
  EXPECT_EQ(timings.stagePercentages(), expected);
  // The tie with post-processing keeps the earlier stage.
  EXPECT_EQ(timings.bottleneckStage(), "Speaker Clustering");

  const PipelineTimings negative(-1, 0, 0, 0, 0, 0);
  EXPECT_TRUE(negative.stagePercentages().empty());
  const PipelineTimings nan(std::nan(""), 1, 0, 0, 0, 0);
  EXPECT_TRUE(nan.stagePercentages().empty());
  // NaN is never exceeded, so the first stage stays.
  EXPECT_EQ(nan.bottleneckStage(), "Model Compilation");
}

TEST(DiarizerTypesTests, TimingsEncodeEveryKeyInOrderAndDecodeStoredTotals) {
  const PipelineTimings timings(0.25, 1, 2, 3, 4, 5);
  EXPECT_EQ(timings.encoded(),
            "{\"modelCompilationSeconds\":0.25,\"audioLoadingSeconds\":1.0,"
            "\"segmentationSeconds\":2.0,\"embeddingExtractionSeconds\":3.0,"
            "\"speakerClusteringSeconds\":4.0,\"postProcessingSeconds\":5.0,"
            "\"totalInferenceSeconds\":9.0,\"totalProcessingSeconds\":15.25}");

  // Totals that disagree with the stages are kept as stored.
  const PipelineTimings decoded = PipelineTimings::decoded(
      R"({"modelCompilationSeconds":1,"audioLoadingSeconds":2,"segmentationSeconds":3,
          "embeddingExtractionSeconds":4,"speakerClusteringSeconds":5,
          "postProcessingSeconds":6,"totalInferenceSeconds":100,"totalProcessingSeconds":7})");
  EXPECT_EQ(decoded.modelCompilationSeconds, 1);
  EXPECT_EQ(decoded.postProcessingSeconds, 6);
  EXPECT_EQ(decoded.totalInferenceSeconds, 100);
  EXPECT_EQ(decoded.totalProcessingSeconds, 7);

  const PipelineTimings roundTrip = PipelineTimings::decoded(timings.encoded());
  EXPECT_EQ(roundTrip.encoded(), timings.encoded());

  const PipelineTimings infinite(std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0);
  EXPECT_THROW(infinite.encoded(), platform::Error);
}

ChunkEmbedding sampleEmbedding() {
  ChunkEmbedding embedding;
  embedding.speakerId = "S2";
  embedding.chunkIndex = 7;
  embedding.speakerIndex = 1;
  embedding.startTimeSeconds = 14.0;
  embedding.endTimeSeconds = 24.5;
  embedding.embedding256 = {0.1f, -2.0f};
  embedding.rho128 = {0.1, 3.0};
  return embedding;
}

TEST(DiarizerTypesTests, ChunkEmbeddingsRoundTripAndRequireEveryKey) {
  const ChunkEmbedding embedding = sampleEmbedding();
  const std::string text = embedding.encoded();
  EXPECT_EQ(text,
            "{\"speakerId\":\"S2\",\"chunkIndex\":7,\"speakerIndex\":1,"
            "\"startTimeSeconds\":14.0,\"endTimeSeconds\":24.5,"
            "\"embedding256\":[0.1,-2.0],\"rho128\":[0.1,3.0]}");
  const ChunkEmbedding decoded = ChunkEmbedding::decoded(text);
  EXPECT_EQ(decoded.speakerId, "S2");
  EXPECT_EQ(decoded.chunkIndex, 7);
  EXPECT_EQ(decoded.speakerIndex, 1);
  EXPECT_EQ(decoded.endTimeSeconds, 24.5);
  EXPECT_EQ(decoded.embedding256, embedding.embedding256);
  EXPECT_EQ(decoded.rho128, embedding.rho128);

  EXPECT_TRUE(ChunkEmbedding::decoded(
                  R"({"speakerId":"S1","chunkIndex":0,"speakerIndex":0,"startTimeSeconds":0,
                      "endTimeSeconds":1,"embedding256":[],"rho128":[]})")
                  .rho128.empty());

  struct Malformed {
    const char* name;
    const char* text;
    long code;
  };
  const Malformed cases[] = {
      {"no rho128",
       R"({"speakerId":"S1","chunkIndex":0,"speakerIndex":0,"startTimeSeconds":0,
           "endTimeSeconds":1,"embedding256":[]})",
       4865},
      {"no speakerId",
       R"({"chunkIndex":0,"speakerIndex":0,"startTimeSeconds":0,"endTimeSeconds":1,
           "embedding256":[],"rho128":[]})",
       4865},
      {"rho128 not an array",
       R"({"speakerId":"S1","chunkIndex":0,"speakerIndex":0,"startTimeSeconds":0,
           "endTimeSeconds":1,"embedding256":[],"rho128":1})",
       4864},
      {"a string among the numbers",
       R"({"speakerId":"S1","chunkIndex":0,"speakerIndex":0,"startTimeSeconds":0,
           "endTimeSeconds":1,"embedding256":["1"],"rho128":[]})",
       4864},
      {"fractional index",
       R"({"speakerId":"S1","chunkIndex":0.5,"speakerIndex":0,"startTimeSeconds":0,
           "endTimeSeconds":1,"embedding256":[],"rho128":[]})",
       4864},
      {"not JSON", "{", 4864},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ChunkEmbedding::decoded(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const platform::Error& error) {
      EXPECT_EQ(error.domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(error.code(), c.code);
    }
  }
}

}  // namespace
