/*
 * Checks three data records of the diarizer: the speaker turn, the stage timings and the chunk
 * embedding. The turn is tested for its id and duration only, while the other two also go through
 * JSON. encoded() lets a record write itself into a JSONWriter, and decoded() parses text and
 * hands it to the record type's static decode(), so chaining the two gives a round trip. Expected
 * JSON is compared as whole text, so a changed key name, key order or number format fails here
 * just as a wrong value does.
 */
#include "Diarizer/Core/DiarizerTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace {

using sonarelle::ChunkEmbedding;
using sonarelle::PipelineTimings;
using sonarelle::TimedSpeakerSegment;

template <typename Record>
std::string encoded(const Record& record) {
  platform::JSONWriter writer;
  record.encode(writer);
  return writer.text();
}

// Record appears only in the return type and cannot be deduced from the text, so callers have to
// name it, as in decoded<PipelineTimings>(text).
template <typename Record>
Record decoded(const std::string& text) {
  return Record::decode(platform::JSONObjectDecoder::parse(text));
}

TEST(DiarizerTypesTests, TurnsDrawFreshIdsAndKeepSignedDurations) {
  // Both turns get identical arguments, so only the id drawn at construction can tell them apart.
  // The durations below are end minus start without clamping: 3.5 - 1.0 gives 2.5, and an end
  // before its start, 2.0 - 3.0, gives -1.0.
  const TimedSpeakerSegment first("S1", {0.5f}, 1.0f, 3.5f, 0.9f);
  const TimedSpeakerSegment second("S1", {0.5f}, 1.0f, 3.5f, 0.9f);
  EXPECT_FALSE(first.id == second.id);
  EXPECT_FLOAT_EQ(first.durationSeconds(), 2.5f);
  EXPECT_FLOAT_EQ(TimedSpeakerSegment("S1", {}, 2.0f, 2.0f, 0).durationSeconds(), 0.0f);
  EXPECT_FLOAT_EQ(TimedSpeakerSegment("S1", {}, 3.0f, 2.0f, 0).durationSeconds(), -1.0f);
}

TEST(DiarizerTypesTests, TimingsTotalsPercentagesAndBottleneck) {
  // With a total of zero there is nothing to divide by, so the percentages come back empty. The
  // bottleneck still has to name a stage, and with six equal zeros that is the first one.
  const PipelineTimings zero(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(zero.totalInferenceSeconds, 0);
  EXPECT_EQ(zero.totalProcessingSeconds, 0);
  EXPECT_TRUE(zero.stagePercentages().empty());
  EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

  const PipelineTimings timings(1, 2, 3, 4, 5, 5);
  // Inference covers segmentation, embedding extraction and clustering: 3 + 4 + 5 = 12. Processing
  // adds the other three stages, 1 + 2 + 5, for 20, and the percentages are shares of that 20, so
  // audio loading is 2 / 20 = 10.
  EXPECT_EQ(timings.totalInferenceSeconds, 12);
  EXPECT_EQ(timings.totalProcessingSeconds, 20);
  const std::map<std::string, double> expected = {
      {"Model Compilation", 5},    {"Audio Loading", 10},      {"Segmentation", 15},
      {"Embedding Extraction", 20}, {"Speaker Clustering", 25}, {"Post Processing", 25}};
  EXPECT_EQ(timings.stagePercentages(), expected);
  // The tie with post-processing keeps the earlier stage.
  EXPECT_EQ(timings.bottleneckStage(), "Speaker Clustering");

  const PipelineTimings negative(-1, 0, 0, 0, 0, 0);
  // A negative total and a NaN total are treated like zero: no percentages, rather than negative
  // or NaN shares.
  EXPECT_TRUE(negative.stagePercentages().empty());
  const PipelineTimings nan(std::nan(""), 1, 0, 0, 0, 0);
  EXPECT_TRUE(nan.stagePercentages().empty());
  // NaN is never exceeded, so the first stage stays.
  EXPECT_EQ(nan.bottleneckStage(), "Model Compilation");
}

TEST(DiarizerTypesTests, TimingsEncodeEveryKeyInOrderAndDecodeStoredTotals) {
  const PipelineTimings timings(0.25, 1, 2, 3, 4, 5);
  EXPECT_EQ(encoded(timings),
            "{\"modelCompilationSeconds\":0.25,\"audioLoadingSeconds\":1.0,"
            "\"segmentationSeconds\":2.0,\"embeddingExtractionSeconds\":3.0,"
            "\"speakerClusteringSeconds\":4.0,\"postProcessingSeconds\":5.0,"
            "\"totalInferenceSeconds\":9.0,\"totalProcessingSeconds\":15.25}");

  // Totals that disagree with the stages are kept as stored.
  const PipelineTimings stored = decoded<PipelineTimings>(
      R"({"modelCompilationSeconds":1,"audioLoadingSeconds":2,"segmentationSeconds":3,
          "embeddingExtractionSeconds":4,"speakerClusteringSeconds":5,
          "postProcessingSeconds":6,"totalInferenceSeconds":100,"totalProcessingSeconds":7})");
  // The stages here would add up to 12 and 21, so reading back 100 and 7 shows that decoding takes
  // the stored totals and does not recompute them.
  EXPECT_EQ(stored.modelCompilationSeconds, 1);
  EXPECT_EQ(stored.postProcessingSeconds, 6);
  EXPECT_EQ(stored.totalInferenceSeconds, 100);
  EXPECT_EQ(stored.totalProcessingSeconds, 7);

  const PipelineTimings roundTrip = decoded<PipelineTimings>(encoded(timings));
  EXPECT_EQ(encoded(roundTrip), encoded(timings));

  // JSON has no literal for infinity, so encoding has to throw instead of writing text that could
  // not be read back.
  const PipelineTimings infinite(std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0);
  EXPECT_THROW(encoded(infinite), platform::EncodingError);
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
  const std::string text = encoded(embedding);
  EXPECT_EQ(text,
            "{\"speakerId\":\"S2\",\"chunkIndex\":7,\"speakerIndex\":1,"
            "\"startTimeSeconds\":14.0,\"endTimeSeconds\":24.5,"
            "\"embedding256\":[0.1,-2.0],\"rho128\":[0.1,3.0]}");
  const ChunkEmbedding read = decoded<ChunkEmbedding>(text);
  EXPECT_EQ(read.speakerId, "S2");
  EXPECT_EQ(read.chunkIndex, 7);
  EXPECT_EQ(read.speakerIndex, 1);
  EXPECT_EQ(read.endTimeSeconds, 24.5);
  EXPECT_EQ(read.embedding256, embedding.embedding256);
  EXPECT_EQ(read.rho128, embedding.rho128);

  EXPECT_TRUE(decoded<ChunkEmbedding>(
                  R"({"speakerId":"S1","chunkIndex":0,"speakerIndex":0,"startTimeSeconds":0,
                      "endTimeSeconds":1,"embedding256":[],"rho128":[]})")
                  .rho128.empty());

  struct Malformed {
    const char* name;
    const char* text;
    long code;
  };
  // The expected code separates two kinds of failure: an absent key gives 4865, while a value of
  // the wrong type, a fractional index or text that does not parse gives 4864.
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
      decoded<ChunkEmbedding>(c.text);
      // ADD_FAILURE records the failure without throwing, so the catch below does not swallow it
      // and the loop goes on to the next case.
      ADD_FAILURE() << "decoded";
    } catch (const platform::DecodingError& error) {
      EXPECT_EQ(error.code(), c.code);
    }
  }
}

}  // namespace
