// SpeakerUtilities holds the stateless operations on speaker embeddings and speaker records:
// distances and quality checks, the assign-or-update rule, the closest-speaker search, validated
// creation, blending, upkeep of a bounded raw-embedding history, averaging, and the cleaning of
// per-speaker embeddings from a finished diarization.
//
// Nothing keeps state and nothing throws: bad input gives a neutral result (+infinity, false,
// nothing) and, where stated, one line on the "SpeakerUtilities" logger. Every operation may run
// on any thread. "Normalised" means VDSPOperations::l2Normalize.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Diarizer/Clustering/Speaker.h"
#include "Foundation/Date.h"
#include "Foundation/UUID.h"

namespace sonarelle {
struct DiarizationResult;
}

namespace sonarelle::SpeakerUtilities {

// Thresholds of the assign-or-update rule.
struct AssignmentConfig {
  float maxDistanceForAssignment;  // cosine distance below which a segment may join a speaker
  float maxDistanceForUpdate;      // cosine distance up to which it may update the speaker
  float minSpeakerDuration;        // seconds a segment needs to create or update a speaker
  float minSegmentDuration;        // seconds a segment needs to be assigned, unless very close

  static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
  static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
  // The preset of the platform that runs the code: this is a desktop build, so macOS.
  static AssignmentConfig current() { return macOS(); }
};

struct AssignmentDecision {
  bool shouldAssign;
  bool shouldUpdate;
  float confidence;  // 1 − distance
  std::string reason;
};

struct SpeakerCreationParams {
  // A missing name becomes "Speaker " and the id.
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                        std::vector<float> embedding, platform::Date createdAt,
                        platform::Date updatedAt);

  std::string id;
  std::string name;
  float duration;  // seconds
  std::vector<float> embedding;
  platform::Date createdAt;
  platform::Date updatedAt;
};

// SpeakerCreationResult is either success with the parameters or failure with the reason.
class SpeakerCreationResult {
 public:
  static SpeakerCreationResult success(SpeakerCreationParams params) {
    return SpeakerCreationResult(std::move(params));
  }
  static SpeakerCreationResult failure(std::string reason) {
    return SpeakerCreationResult(std::move(reason));
  }

  bool isSuccess() const { return std::holds_alternative<SpeakerCreationParams>(value_); }
  // The parameters of a success, or null.
  const SpeakerCreationParams* params() const {
    return std::get_if<SpeakerCreationParams>(&value_);
  }
  // The reason of a failure, or null.
  const std::string* failureReason() const { return std::get_if<std::string>(&value_); }

 private:
  explicit SpeakerCreationResult(std::variant<SpeakerCreationParams, std::string> value)
      : value_(std::move(value)) {}
  std::variant<SpeakerCreationParams, std::string> value_;
};

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration;
  bool shouldRecalculate;
};

struct ClosestSpeaker {
  std::optional<Speaker> speaker;
  float distance;
};

struct RawEmbeddingAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate;  // the history holds three or more entries
};

struct RawEmbeddingRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate;  // an entry was removed and entries remain
};

struct SpeakerMerge {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration;
  std::optional<std::vector<float>> newMainEmbedding;
};

// Norm an embedding must exceed to count as usable.
inline constexpr float minEmbeddingMagnitude = 0.1f;
// Distance below which a match is assigned whatever the segment's length.
inline constexpr float veryHighConfidenceDistance = 0.2f;
// Sums of squares within this of 1 count as unit length in cosineDistance.
inline constexpr float unitLengthTolerance = 0.001f;
// History cap of updateSpeakerWithSegment.
inline constexpr std::size_t maxRawEmbeddings = 50;

// cosineDistance is 1 − cosine similarity, in [0, 2]. +infinity, with an error line, for an empty
// `a` or unequal lengths, and with a warning line for a vector of zero magnitude.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);

// validateEmbedding is true for a non-empty embedding of finite values whose norm exceeds
// minMagnitude; each failure logs its own line.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);

AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                       const AssignmentConfig& config);

// findClosestSpeaker returns the candidate nearest to the embedding (the earliest on ties), or
// nothing and +infinity.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<Speaker>& candidates);

// validateSpeakerCreation checks the duration against minSpeakerDuration and the embedding's
// quality, and gives the parameters with the normalised embedding and both dates now.
SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                              const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);

// createSpeaker is the speaker of validateSpeakerCreation's parameters, not permanent; nothing,
// with an error line, on failure.
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     float duration, const std::vector<float>& embedding,
                                     const AssignmentConfig& config);

// updateEmbedding is the normalised blend alpha × current + (1 − alpha) × new of the two
// normalised vectors; nothing, with an error line, for unusable vectors.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding,
                                                  float alpha);

// addRawEmbedding appends the normalised embedding, dropping the first entry when maxCapacity or
// more are held; nothing, with a warning line, for an unusable embedding. maxCapacity ≥ 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& to,
                                                    const platform::UUID& segmentId,
                                                    const std::vector<float>& embedding,
                                                    platform::Date timestamp,
                                                    std::size_t maxCapacity);

// removeRawEmbedding removes the first entry of the segment.
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from,
                                       const platform::UUID& segmentId);

// updateSpeakerWithSegment adds the segment to the history (cap 50) and blends it into the main
// embedding. Nothing for a segment shorter than minSegmentDuration or an unusable embedding.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding,
    const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
    const std::vector<float>& segmentEmbedding, float segmentDuration,
    const platform::UUID& segmentId, float alpha, float minSegmentDuration);

// mergeSpeakers joins two histories, keeping the maxCapacity newest (newest first) when they
// hold more, and averages the kept embeddings.
SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                           const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                           std::size_t maxCapacity);

// averageEmbeddings is the normalised mean of the embeddings as long as the first one; nothing
// for no embeddings or an empty first one.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

// Clean speaker embeddings ---------------------------------------------------------------------

// A time interval in seconds.
struct Interval {
  double start;
  double end;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// cleanEmbeddingsBySpeaker computes one unit-length embedding per speaker from the result's
// chunk embeddings, using only the time in which the speaker talks alone: chunks with less clean
// speech than minChunkCleanSpeech seconds, or farther than maxDistanceToMedoid from the
// speaker's medoid, are dropped; the rest are averaged weighted by their share of clean time.
// A speaker is left out with fewer than minChunks kept chunks, or kept weight below
// minTotalCleanSpeech seconds or below minConsensus × its total weight. Without chunk embeddings
// it logs a warning and returns nothing.
std::map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(
    const DiarizationResult& result, double minChunkCleanSpeech, double minTotalCleanSpeech,
    float maxDistanceToMedoid, double minConsensus, int minChunks);

// merged is the sorted union of the non-empty intervals; touching intervals join.
std::vector<Interval> merged(std::vector<Interval> intervals);
// subtract is what no cut covers of the intervals. The cuts must be sorted and disjoint, as
// merged returns them.
std::vector<Interval> subtract(const std::vector<Interval>& intervals,
                               const std::vector<Interval>& cuts);
// sharedWeights gives each list the time it covers, with time covered by k lists at once split
// into k equal shares.
std::vector<float> sharedWeights(const std::vector<std::vector<Interval>>& lists);

}  // namespace sonarelle::SpeakerUtilities
