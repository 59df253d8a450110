/*
 * Computes the derived timing figures and codes the timings and chunk embeddings as keyed JSON. A
 * PipelineTimings gets its totals once, at construction; the percentages and the bottleneck are
 * worked out from the stored values on request. One field table drives both directions of the
 * timings' JSON, while ChunkEmbedding spells out its keys twice, once in encode and once in
 * decode, and the two lists must agree.
 */
#include "Diarizer/Core/DiarizerTypes.h"

#include <array>
#include <utility>

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace sonarelle {

// In the initializers the parameter hides the member of the same name, so std::move empties the
// by-value parameter and the strings and vectors are not copied again.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding,
                                         float startTimeSeconds, float endTimeSeconds,
                                         float qualityScore)
    : id(platform::UUID::random()),
      speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore) {}

// The totals are summed from the parameters, not from the members, so they do not depend on the
// order in which the members are initialized. Stages of 1, 2, 3, 4, 5 and 6 seconds give 3 + 4 + 5
// = 12 for inference and 21 for processing.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds +
                            speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds +
                             postProcessingSeconds) {}

namespace {

// Paired by index with stageSeconds: a stage added, removed or moved here must change there in the
// same way, or times appear under the wrong name.
constexpr std::array<const char*, 6> kStageNames = {
    "Model Compilation",    "Audio Loading",      "Segmentation",
    "Embedding Extraction", "Speaker Clustering", "Post Processing"};

std::array<double, 6> stageSeconds(const PipelineTimings& timings) {
  return {timings.modelCompilationSeconds,    timings.audioLoadingSeconds,
          timings.segmentationSeconds,        timings.embeddingExtractionSeconds,
          timings.speakerClusteringSeconds,   timings.postProcessingSeconds};
}

// Every field of the timings under its key, in field order.
struct TimingsField {
  const char* key;
  double PipelineTimings::*member;
};
// encode and decode both walk this table, so a field listed here is written and read alike. A
// field left out would be missing from the JSON and stay uninitialized after decode.
constexpr TimingsField kTimingsFields[] = {
    {"modelCompilationSeconds", &PipelineTimings::modelCompilationSeconds},
    {"audioLoadingSeconds", &PipelineTimings::audioLoadingSeconds},
    {"segmentationSeconds", &PipelineTimings::segmentationSeconds},
    {"embeddingExtractionSeconds", &PipelineTimings::embeddingExtractionSeconds},
    {"speakerClusteringSeconds", &PipelineTimings::speakerClusteringSeconds},
    {"postProcessingSeconds", &PipelineTimings::postProcessingSeconds},
    {"totalInferenceSeconds", &PipelineTimings::totalInferenceSeconds},
    {"totalProcessingSeconds", &PipelineTimings::totalProcessingSeconds},
};

}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> percentages;
  // Written as a negated comparison so that a NaN total is turned away along with zero and
  // negative ones, before it can be used as a divisor.
  if (!(totalProcessingSeconds > 0)) return percentages;
  const std::array<double, 6> seconds = stageSeconds(*this);
  for (size_t stage = 0; stage < seconds.size(); ++stage) {
    // 3 seconds of a total of 12 give 25. The divisor is the stored total, so for decoded timings
    // the shares add up to 100 only if the stored total matches the stages.
    percentages[kStageNames[stage]] = seconds[stage] / totalProcessingSeconds * 100;
  }
  return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
  const std::array<double, 6> seconds = stageSeconds(*this);
  size_t bottleneck = 0;
  for (size_t stage = 1; stage < seconds.size(); ++stage) {
    // The strict comparison keeps the earlier stage on a tie; when all stages are 0 the answer is
    // therefore "Model Compilation".
    if (seconds[stage] > seconds[bottleneck]) bottleneck = stage;
  }
  return kStageNames[bottleneck];
}

void PipelineTimings::encode(platform::JSONWriter& writer) const {
  writer.beginObject();
  for (const TimingsField& field : kTimingsFields) {
    writer.key(field.key).number(platform::jsonNumber(this->*field.member));
  }
  writer.endObject();
}

PipelineTimings PipelineTimings::decode(const platform::JSONObjectDecoder& object) {
  // The private default constructor leaves the doubles uninitialized; the loop must fill them all
  // before the object is returned. If a key fails to decode, the exception discards the
  // half-filled object.
  PipelineTimings timings;
  for (const TimingsField& field : kTimingsFields) {
    timings.*field.member = object.decodeDouble(field.key);
  }
  return timings;
}

void ChunkEmbedding::encode(platform::JSONWriter& writer) const {
  writer.beginObject();
  writer.key("speakerId").string(speakerId);
  // The 64-bit indices are written through std::to_string as exact integers, without a detour
  // through double that would round values above 2^53.
  writer.key("chunkIndex").number(std::to_string(chunkIndex));
  writer.key("speakerIndex").number(std::to_string(speakerIndex));
  writer.key("startTimeSeconds").number(platform::jsonNumber(startTimeSeconds));
  writer.key("endTimeSeconds").number(platform::jsonNumber(endTimeSeconds));
  writer.key("embedding256").beginArray();
  for (float value : embedding256) writer.number(platform::jsonNumber(value));
  writer.endArray();
  writer.key("rho128").beginArray();
  for (double value : rho128) writer.number(platform::jsonNumber(value));
  writer.endArray();
  writer.endObject();
}

ChunkEmbedding ChunkEmbedding::decode(const platform::JSONObjectDecoder& object) {
  ChunkEmbedding embedding;
  embedding.speakerId = object.decodeString("speakerId");
  embedding.chunkIndex = object.decodeInt("chunkIndex");
  embedding.speakerIndex = object.decodeInt("speakerIndex");
  embedding.startTimeSeconds = object.decodeDouble("startTimeSeconds");
  embedding.endTimeSeconds = object.decodeDouble("endTimeSeconds");
  // The two lists differ in precision: this one is read as float, rho128 as double, matching the
  // members. Neither length is checked here, so a reader that relies on 256 values has to check
  // for itself.
  embedding.embedding256 = object.decodeFloatArray("embedding256");
  embedding.rho128 = object.decodeDoubleArray("rho128");
  return embedding;
}

}  // namespace sonarelle
