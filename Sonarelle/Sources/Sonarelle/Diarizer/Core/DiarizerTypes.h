// The records every diarizer of the toolkit hands back: speaker turns, the run's result with its
// optional extras, the stage timings and per-chunk embeddings. All are plain values; nothing here
// logs, locks or fails, except the keyed JSON coding of the timings and chunk embeddings: every
// key is written and required, encoding throws platform::EncodingError for a number that is not
// finite and decoding platform::DecodingError for a missing or mistyped member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/UUID.h"

namespace platform {
class JSONObjectDecoder;
class JSONWriter;
}  // namespace platform

namespace sonarelle {

// TimedSpeakerSegment is one speaker turn on the audio's time line, in seconds.
struct TimedSpeakerSegment {
  // Stores the arguments and draws a fresh random id.
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore);

  // endTimeSeconds − startTimeSeconds in single precision; negative when the end lies first.
  float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }

  platform::UUID id;
  std::string speakerId;         // never empty in produced turns
  std::vector<float> embedding;  // 256 values from both diarizers; not enforced
  float startTimeSeconds;
  float endTimeSeconds;
  float qualityScore;  // the producer's scale; may exceed 1
};

// PipelineTimings holds the seconds spent in each stage of a run and two stored totals.
struct PipelineTimings {
  // Stores the six stage values and computes both totals from them, adding left to right.
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                  double segmentationSeconds, double embeddingExtractionSeconds,
                  double speakerClusteringSeconds, double postProcessingSeconds);

  // Each stage's display name ("Model Compilation", "Audio Loading", "Segmentation", "Embedding
  // Extraction", "Speaker Clustering", "Post Processing") to its share of the total, in percent.
  // Empty unless totalProcessingSeconds > 0.
  std::map<std::string, double> stagePercentages() const;
  // The display name of the stage with the most seconds; the earlier stage wins ties.
  std::string bottleneckStage() const;

  // One object with every field under its own name, in field order. Decoding takes the totals
  // as stored.
  void encode(platform::JSONWriter& writer) const;
  static PipelineTimings decode(const platform::JSONObjectDecoder& object);

  double modelCompilationSeconds;
  double audioLoadingSeconds;
  double segmentationSeconds;
  double embeddingExtractionSeconds;
  double speakerClusteringSeconds;
  double postProcessingSeconds;
  double totalInferenceSeconds;   // segmentation + embedding extraction + speaker clustering
  double totalProcessingSeconds;  // all six stages

 private:
  PipelineTimings() = default;
};

// ChunkEmbedding is one speaker embedding measured in one chunk or analysis window.
struct ChunkEmbedding {
  // One object with every field under its own name, in field order; the lists are arrays of
  // numbers.
  void encode(platform::JSONWriter& writer) const;
  static ChunkEmbedding decode(const platform::JSONObjectDecoder& object);

  std::string speakerId;
  std::int64_t chunkIndex = 0;    // 0-based window index
  std::int64_t speakerIndex = 0;  // 0-based local speaker slot of the segmentation model
  double startTimeSeconds = 0;
  double endTimeSeconds = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;  // empty when the producer computes no PLDA features
};

// DiarizationResult is the outcome of one diarization run.
struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;  // in the producer's order
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;  // only when asked for
  std::optional<PipelineTimings> timings;
};

}  // namespace sonarelle
