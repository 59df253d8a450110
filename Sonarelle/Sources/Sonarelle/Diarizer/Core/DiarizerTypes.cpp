#include "Diarizer/Core/DiarizerTypes.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "Foundation/Error.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/NumberFormatting.h"

namespace sonarelle {
namespace {

using nlohmann::json;

// The codes and texts the platform's decoders and encoders report.
constexpr long kCoderReadCorruptError = 4864;
constexpr long kCoderValueNotFoundError = 4865;
constexpr long kCoderInvalidValueError = 4866;

platform::Error corrupt(const std::string& key) {
  return platform::Error(platform::kCocoaErrorDomain, kCoderReadCorruptError,
                         "The data couldn't be read because it isn't in the correct format. (" +
                             key + ")");
}

platform::Error missing(const std::string& key) {
  return platform::Error(platform::kCocoaErrorDomain, kCoderValueNotFoundError,
                         "The data couldn't be read because it is missing. (" + key + ")");
}

template <typename Float>
std::string number(Float value, const char* key) {
  if (!std::isfinite(value)) {
    throw platform::Error(platform::kCocoaErrorDomain, kCoderInvalidValueError,
                          std::string("Unable to encode a non-finite number. (") + key + ")");
  }
  return platform::NumberFormatting::description(value);
}

template <typename Float>
void writeNumbers(platform::JSONWriter& writer, const char* key, const std::vector<Float>& values) {
  writer.key(key).beginArray();
  for (Float value : values) writer.number(number(value, key));
  writer.endArray();
}

json parseObject(std::string_view text) {
  json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) throw corrupt("root");
  return document;
}

const json& member(const json& object, const std::string& key) {
  auto found = object.find(key);
  if (found == object.end()) throw missing(key);
  return *found;
}

double doubleMember(const json& object, const std::string& key) {
  const json& value = member(object, key);
  if (!value.is_number()) throw corrupt(key);
  return value.get<double>();
}

std::int64_t integerMember(const json& object, const std::string& key) {
  const json& value = member(object, key);
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(unsignedValue);
    }
  }
  throw corrupt(key);
}

std::string stringMember(const json& object, const std::string& key) {
  const json& value = member(object, key);
  if (!value.is_string()) throw corrupt(key);
  return value.get<std::string>();
}

template <typename Float>
std::vector<Float> numbersMember(const json& object, const std::string& key) {
  const json& value = member(object, key);
  if (!value.is_array()) throw corrupt(key);
  std::vector<Float> numbers;
  numbers.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_number()) throw corrupt(key);
    numbers.push_back(static_cast<Float>(element.get<double>()));
  }
  return numbers;
}

}  // namespace

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding,
                                         float startTimeSeconds, float endTimeSeconds,
                                         float qualityScore)
    : id(platform::UUID::random()),
      speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore) {}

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

constexpr std::array<const char*, 6> kStageNames = {
    "Model Compilation",    "Audio Loading",      "Segmentation",
    "Embedding Extraction", "Speaker Clustering", "Post Processing"};

std::array<double, 6> stageSeconds(const PipelineTimings& timings) {
  return {timings.modelCompilationSeconds,    timings.audioLoadingSeconds,
          timings.segmentationSeconds,        timings.embeddingExtractionSeconds,
          timings.speakerClusteringSeconds,   timings.postProcessingSeconds};
}

}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> percentages;
  if (!(totalProcessingSeconds > 0)) return percentages;
  const std::array<double, 6> seconds = stageSeconds(*this);
  for (size_t stage = 0; stage < seconds.size(); ++stage) {
    percentages[kStageNames[stage]] = seconds[stage] / totalProcessingSeconds * 100;
  }
  return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
  const std::array<double, 6> seconds = stageSeconds(*this);
  size_t bottleneck = 0;
  for (size_t stage = 1; stage < seconds.size(); ++stage) {
    if (seconds[stage] > seconds[bottleneck]) bottleneck = stage;
  }
  return kStageNames[bottleneck];
}

std::string PipelineTimings::encoded() const {
  platform::JSONWriter writer;
  writer.beginObject();
  writer.key("modelCompilationSeconds")
      .number(number(modelCompilationSeconds, "modelCompilationSeconds"));
  writer.key("audioLoadingSeconds").number(number(audioLoadingSeconds, "audioLoadingSeconds"));
  writer.key("segmentationSeconds").number(number(segmentationSeconds, "segmentationSeconds"));
  writer.key("embeddingExtractionSeconds")
      .number(number(embeddingExtractionSeconds, "embeddingExtractionSeconds"));
  writer.key("speakerClusteringSeconds")
      .number(number(speakerClusteringSeconds, "speakerClusteringSeconds"));
  writer.key("postProcessingSeconds")
      .number(number(postProcessingSeconds, "postProcessingSeconds"));
  writer.key("totalInferenceSeconds")
      .number(number(totalInferenceSeconds, "totalInferenceSeconds"));
  writer.key("totalProcessingSeconds")
      .number(number(totalProcessingSeconds, "totalProcessingSeconds"));
  writer.endObject();
  return writer.text();
}

PipelineTimings PipelineTimings::decoded(std::string_view text) {
  const json object = parseObject(text);
  PipelineTimings timings;
  timings.modelCompilationSeconds = doubleMember(object, "modelCompilationSeconds");
  timings.audioLoadingSeconds = doubleMember(object, "audioLoadingSeconds");
  timings.segmentationSeconds = doubleMember(object, "segmentationSeconds");
  timings.embeddingExtractionSeconds = doubleMember(object, "embeddingExtractionSeconds");
  timings.speakerClusteringSeconds = doubleMember(object, "speakerClusteringSeconds");
  timings.postProcessingSeconds = doubleMember(object, "postProcessingSeconds");
  timings.totalInferenceSeconds = doubleMember(object, "totalInferenceSeconds");
  timings.totalProcessingSeconds = doubleMember(object, "totalProcessingSeconds");
  return timings;
}

std::string ChunkEmbedding::encoded() const {
  platform::JSONWriter writer;
  writer.beginObject();
  writer.key("speakerId").string(speakerId);
  writer.key("chunkIndex").number(std::to_string(chunkIndex));
  writer.key("speakerIndex").number(std::to_string(speakerIndex));
  writer.key("startTimeSeconds").number(number(startTimeSeconds, "startTimeSeconds"));
  writer.key("endTimeSeconds").number(number(endTimeSeconds, "endTimeSeconds"));
  writeNumbers(writer, "embedding256", embedding256);
  writeNumbers(writer, "rho128", rho128);
  writer.endObject();
  return writer.text();
}

ChunkEmbedding ChunkEmbedding::decoded(std::string_view text) {
  const json object = parseObject(text);
  ChunkEmbedding embedding;
  embedding.speakerId = stringMember(object, "speakerId");
  embedding.chunkIndex = integerMember(object, "chunkIndex");
  embedding.speakerIndex = integerMember(object, "speakerIndex");
  embedding.startTimeSeconds = doubleMember(object, "startTimeSeconds");
  embedding.endTimeSeconds = doubleMember(object, "endTimeSeconds");
  embedding.embedding256 = numbersMember<float>(object, "embedding256");
  embedding.rho128 = numbersMember<double>(object, "rho128");
  return embedding;
}

}  // namespace sonarelle
