/*
 * Compares, checks, blends and averages speaker embeddings, and distils one embedding per speaker
 * from a finished diarization. The functions keep no speaker state: they take values, return new
 * ones and leave storing them to the caller. cosineDistance and validateEmbedding carry the rest,
 * the first deciding how near two voices are and the second which embeddings may enter a record.
 * Unusable input shows as an infinite distance, a false or an empty result instead of an
 * exception. cleanEmbeddingsBySpeaker chains the interval helpers, the medoid selection and the
 * weighted sum, and relies on each step's output being in the form the next one expects.
 */
#include "Diarizer/Clustering/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "Diarizer/Clustering/EmbeddingHistory.h"
#include "Diarizer/Core/DiarizerTypes.h"
#include "Diarizer/Offline/Utils/VDSPOperations.h"
#include "Foundation/NumberFormatting.h"
#include "Shared/AppLogger.h"
#include "Numerics/VDSP.h"

namespace sonarelle::SpeakerUtilities {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

const AppLogger& logger() {
  // Built on the first call and shared afterwards; C++ makes this initialisation happen once even
  // when threads race to it.
  static const AppLogger instance("SpeakerUtilities");
  return instance;
}

std::string text(float value) { return platform::NumberFormatting::description(value); }

// The failure text of the creation checks, or nothing when they pass.
std::optional<std::string> creationFailure(float duration, const std::vector<float>& embedding,
                                           const AssignmentConfig& config) {
  // Written as a negated comparison so that a NaN duration fails too. The duration is tested
  // before the embedding, so input failing both reports the duration.
  if (!(config.minSpeakerDuration <= duration)) {
    return "Duration " + text(duration) + " < minimum " + text(config.minSpeakerDuration);
  }
  if (!validateEmbedding(embedding, minEmbeddingMagnitude)) {
    return std::string("Invalid embedding: failed quality checks");
  }
  return std::nullopt;
}

}  // namespace

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                             float duration, std::vector<float> embedding,
                                             platform::Date createdAt, platform::Date updatedAt)
    : id(std::move(id)),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {
  // The id parameter has been moved from by now, so the default name must read the member:
  // this->id "4" without a name gives "Speaker 4".
  this->name = name ? std::move(*name) : "Speaker " + this->id;
}

// One minus the cosine similarity: 0 for the same direction, 1 for orthogonal vectors, 2 for
// opposite ones. For (3,4) and (4,3) the dot product is 24 and both square sums are 25, so the
// similarity is 24 / (5 * 5) = 0.96 and the distance 0.04. Vectors that cannot be compared get
// infinity, which fails every "closer than" test in the callers.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                   ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  const float dot = platform::vDSP_dotpr(a.data(), 1, b.data(), 1, a.size());
  const float sumA = platform::vDSP_svesq(a.data(), 1, a.size());
  const float sumB = platform::vDSP_svesq(b.data(), 1, b.size());
  // A zero vector has no direction and would lead to a division by zero. The negated form sends a
  // NaN sum the same way.
  if (!(sumA > 0) || !(sumB > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  // The tolerance applies to the squared lengths. When both vectors already count as normalised,
  // the dot product is taken as the similarity and the roots and the division are saved.
  const bool unitLength = std::fabs(sumA - 1) <= unitLengthTolerance &&
                          std::fabs(sumB - 1) <= unitLengthTolerance;
  float similarity = unitLength ? dot : dot / (std::sqrt(sumA) * std::sqrt(sumB));
  // Rounding can push the similarity slightly past 1 or -1; without the clamp nearly identical
  // vectors could get a negative distance.
  if (similarity < -1) similarity = -1;
  if (similarity > 1) similarity = 1;
  return 1 - similarity;
}

bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float norm = std::sqrt(platform::vDSP_svesq(embedding.data(), 1, embedding.size()));
  // The norm must lie strictly above the minimum. A NaN component makes the norm NaN and is turned
  // away here, while an infinite one gives an infinite norm, passes, and is caught by the check
  // below.
  if (!(minMagnitude < norm)) {
    logger().warning("Low magnitude embedding: " + text(norm));
    return false;
  }
  if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) {
    logger().error("Embedding contains NaN or Inf");
    return false;
  }
  return true;
}

// Grades a match by distance first and duration second. Below veryHighConfidenceDistance the
// segment is assigned however short it is, and duration only decides whether the embedding is
// updated. Up to maxDistanceForAssignment the segment needs minSegmentDuration to be assigned, and
// minSpeakerDuration plus a distance within maxDistanceForUpdate to update as well. With minimums
// of 1 and 2 seconds, a segment of 1.5 seconds in this middle band is assigned without an update.
AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                       const AssignmentConfig& config) {
  const float confidence = 1 - distance;
  if (distance < veryHighConfidenceDistance) {
    return {true, !(config.minSpeakerDuration > duration), confidence,
            "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment) {
    if (config.minSegmentDuration <= duration) {
      const bool update =
          config.minSpeakerDuration <= duration && distance <= config.maxDistanceForUpdate;
      return {true, update, confidence, "Sufficient confidence and duration"};
    }
    return {false, false, confidence, "Duration too short"};
  }
  return {false, false, confidence, "Distance too far"};
}

ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<Speaker>& candidates) {
  ClosestSpeaker closest{std::nullopt, kInfinity};
  for (const Speaker& candidate : candidates) {
    const float distance = cosineDistance(embedding, candidate.currentEmbedding);
    // The strict comparison lets the first of several equally near candidates win. It also means
    // an infinite distance is never taken, so no candidates, or only incomparable ones, leave the
    // result empty with infinity.
    if (distance < closest.distance) closest = {candidate, distance};
  }
  return closest;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                              const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
  if (auto failure = creationFailure(duration, embedding, config)) {
    return SpeakerCreationResult::failure(std::move(*failure));
  }
  // One clock reading is used for both dates, so a new speaker starts with equal createdAt and
  // updatedAt.
  const platform::Date now = platform::Date::now();
  return SpeakerCreationResult::success(SpeakerCreationParams(
      id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     float duration, const std::vector<float>& embedding,
                                     const AssignmentConfig& config) {
  const SpeakerCreationResult result =
      validateSpeakerCreation(id, name, duration, embedding, config);
  if (const std::string* reason = result.failureReason()) {
    logger().error("Failed to create speaker: " + *reason);
    return std::nullopt;
  }
  // A result without a failure reason is a success, so params is present and may be dereferenced.
  const SpeakerCreationParams& params = *result.params();
  return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt,
                 params.updatedAt, false);
}

std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding,
                                                  float alpha) {
  // The current embedding is checked only for its length, the new one also for magnitude and
  // finite values.
  if (current.empty() || current.size() != newEmbedding.size() ||
      !validateEmbedding(newEmbedding, minEmbeddingMagnitude)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  // Both sides are normalised first, so alpha weighs directions and a loud or long vector gains no
  // extra pull. With alpha 0.9, (1,0) and (0,5) blend to (0.9, 0.1), which normalises to about
  // (0.994, 0.110).
  const std::vector<float> a = VDSPOperations::l2Normalize(current);
  const std::vector<float> b = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> blend(a.size());
  for (std::size_t i = 0; i < blend.size(); ++i) blend[i] = alpha * a[i] + (1 - alpha) * b[i];
  return VDSPOperations::l2Normalize(blend);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& to,
                                                    const platform::UUID& segmentId,
                                                    const std::vector<float>& embedding,
                                                    platform::Date timestamp,
                                                    std::size_t maxCapacity) {
  if (!validateEmbedding(embedding, minEmbeddingMagnitude)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  std::vector<RawEmbedding> updated = to;
  // Drops the front entry, the oldest when entries were appended in time order, to make room: at
  // capacity 3, a, b, c becomes b, c, new. One entry at most is dropped, so a list already over
  // the capacity keeps its length. The empty test guards the erase when the capacity is 0.
  if (updated.size() >= maxCapacity && !updated.empty()) updated.erase(updated.begin());
  updated.emplace_back(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
  const bool shouldRecalculate = updated.size() >= 3;
  return RawEmbeddingAddition{std::move(updated), shouldRecalculate};
}

RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from,
                                       const platform::UUID& segmentId) {
  std::vector<RawEmbedding> updated = from;
  auto found = std::find_if(updated.begin(), updated.end(),
                            [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
  if (found == updated.end()) return {std::move(updated), std::nullopt, false};
  RawEmbedding removed = *found;
  updated.erase(found);
  // Must be read before the return statement moves the list away. The flag is true only when an
  // entry was removed and others are left to compute from.
  const bool remaining = !updated.empty();
  return {std::move(updated), std::move(removed), remaining};
}

// Folds one segment into copies of a speaker's values. Every rejection comes before the result is
// built, so the caller gets either a complete update or nothing to store.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding,
    const std::vector<RawEmbedding>& currentRawEmbeddings, float currentDuration,
    const std::vector<float>& segmentEmbedding, float segmentDuration,
    const platform::UUID& segmentId, float alpha, float minSegmentDuration) {
  if (segmentDuration < minSegmentDuration) return std::nullopt;
  if (!validateEmbedding(segmentEmbedding, minEmbeddingMagnitude)) return std::nullopt;
  const std::vector<float> observation = VDSPOperations::l2Normalize(segmentEmbedding);
  auto addition = addRawEmbedding(currentRawEmbeddings, segmentId, observation,
                                  platform::Date::now(), maxRawEmbeddings);
  if (!addition) return std::nullopt;
  SpeakerUpdateResult result;
  // If the main embedding has another length than the segment's, this yields no vector, while the
  // history and the duration in the result still advance.
  result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, observation, alpha);
  result.updatedRawEmbeddings = std::move(addition->updated);
  result.updatedDuration = currentDuration + segmentDuration;
  result.shouldRecalculate = result.updatedRawEmbeddings.size() >= 3;
  return result;
}

SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                           const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                           std::size_t maxCapacity) {
  // Within capacity the entries stay in the order speaker 1, then speaker 2, and are not sorted by
  // time. The selection by age runs only when the joined history is too long.
  std::vector<RawEmbedding> joined = speaker1Raw;
  joined.insert(joined.end(), speaker2Raw.begin(), speaker2Raw.end());
  if (joined.size() > maxCapacity) {
    joined = EmbeddingHistory::newest(std::move(joined), maxCapacity);
  }
  // The vectors are copied out because the history itself is moved into the result. The average
  // covers only entries that survived the cap, and the two durations are summed without weighting
  // it.
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(joined.size());
  for (const RawEmbedding& entry : joined) embeddings.push_back(entry.embedding);
  return {std::move(joined), speaker1Duration + speaker2Duration, averageEmbeddings(embeddings)};
}

std::optional<std::vector<float>> averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
  // The explicit reference return type matters: a lambda with a deduced type would return each
  // vector by value and copy it.
  return EmbeddingHistory::normalizedMean(
      embeddings, [](const std::vector<float>& embedding) -> const std::vector<float>& {
        return embedding;
      });
}

// Clean speaker embeddings ---------------------------------------------------------------------

std::vector<Interval> merged(std::vector<Interval> intervals) {
  // Removes empty and reversed intervals, and those with a NaN edge.
  std::erase_if(intervals, [](const Interval& interval) { return !(interval.start < interval.end); });
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<Interval> result;
  for (const Interval& interval : intervals) {
    if (!result.empty() && interval.start <= result.back().end) {
      // The maximum covers nesting: for 0-10 followed by 2-3 the end must stay 10. Touching
      // intervals join as well, so 0-2 and 2-3 become 0-3.
      result.back().end = std::max(result.back().end, interval.end);
      continue;
    }
    result.push_back(interval);
  }
  return result;
}

// Sweeps a cursor through each interval, emitting the gap before each cut and then jumping behind
// it. Interval 0-10 with cuts 2-3 and 5-12 gives 0-2 and 3-5; the cursor ends at 12, so no tail
// follows. The cuts must be sorted: with 5-6 before 2-3, the piece 0-5 would be emitted before the
// cut at 2-3 is seen.
std::vector<Interval> subtract(const std::vector<Interval>& intervals,
                               const std::vector<Interval>& cuts) {
  std::vector<Interval> result;
  for (const Interval& interval : intervals) {
    double cursor = interval.start;
    for (const Interval& cut : cuts) {
      if (!(cursor < cut.end && cut.start < interval.end)) continue;
      if (cursor < cut.start) result.push_back({cursor, cut.start});
      cursor = std::max(cursor, cut.end);
    }
    if (cursor < interval.end) result.push_back({cursor, interval.end});
  }
  return result;
}

// Splits each stretch of time equally among the lists covering it, so overlapping chunks do not
// count the same speech twice. Lists 0-4 and 2-6 each get 2 seconds alone plus half of the shared
// 2, so 3 and 3, which adds up to the 6 seconds covered. A list without intervals gets 0.
std::vector<float> sharedWeights(const std::vector<std::vector<Interval>>& lists) {
  struct Event {
    double time;
    bool start;
    std::size_t list;
  };
  std::vector<Event> events;
  for (std::size_t list = 0; list < lists.size(); ++list) {
    for (const Interval& interval : lists[list]) {
      if (!(interval.start < interval.end)) continue;
      events.push_back({interval.start, true, list});
      events.push_back({interval.end, false, list});
    }
  }
  // Closing edges first at equal times, so touching intervals never share time.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.time != b.time) return a.time < b.time;
    return !a.start && b.start;
  });
  std::vector<double> weights(lists.size(), 0.0);
  // Holds each list once, so intervals within one list must not overlap: the first closing edge
  // would deactivate the list while another interval is still open. Touching ones work because the
  // list closes before it reopens.
  std::set<std::size_t> active;
  double previous = events.empty() ? 0.0 : events.front().time;
  for (const Event& event : events) {
    // Time is credited before the event changes the active set, since the stretch just passed
    // belongs to the lists active until now.
    if (event.time > previous && !active.empty()) {
      const double share = (event.time - previous) / static_cast<double>(active.size());
      for (std::size_t list : active) weights[list] += share;
    }
    if (event.start) {
      active.insert(event.list);
    } else {
      active.erase(event.list);
    }
    previous = event.time;
  }
  return std::vector<float>(weights.begin(), weights.end());
}

namespace {

std::vector<float> weightedSum(const std::vector<std::vector<float>>& vectors,
                               const std::vector<float>& weights, std::size_t dimension) {
  std::vector<float> sum(dimension, 0.0f);
  const std::size_t count = std::min(vectors.size(), weights.size());
  for (std::size_t j = 0; j < count; ++j) {
    // A vector shorter than the dimension counts as zero in its missing places.
    for (std::size_t i = 0; i < dimension && i < vectors[j].size(); ++i) {
      sum[i] += weights[j] * vectors[j][i];
    }
  }
  return sum;
}

// One accepted chunk: its normalised embedding and the index of its clean interval list.
struct Entry {
  std::vector<float> embedding;
  // Indexes chunkIntervals and not entries. The two drift apart as soon as a chunk with too little
  // clean speech adds intervals but no entry.
  std::size_t slot;
};

// What one speaker collects from the chunk embeddings.
struct SpeakerChunks {
  std::vector<std::vector<Interval>> chunkIntervals;  // one per chunk that reached clipping
  std::vector<Entry> entries;                         // the accepted chunks
};

bool allFinite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The indices of the entries kept around the medoid, or nothing when the speaker is left out.
std::optional<std::vector<std::size_t>> keptAroundMedoid(const std::vector<Entry>& entries,
                                                         float maxDistanceToMedoid) {
  const std::size_t n = entries.size();
  if (n == 1) return std::vector<std::size_t>{0};
  std::vector<std::vector<float>> distance(n, std::vector<float>(n, 0.0f));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      distance[i][j] = distance[j][i] = cosineDistance(entries[i].embedding, entries[j].embedding);
    }
  }
  // With two entries both have the same distance sum, so no medoid stands out. Either they agree
  // and both stay, or the speaker is left out.
  if (n == 2) {
    if (!(distance[0][1] <= maxDistanceToMedoid)) return std::nullopt;
    return std::vector<std::size_t>{0, 1};
  }
  // The medoid is the entry with the smallest summed distance to the others, the first one on a
  // tie. With distances 0.1 (0 to 1), 0.8 (0 to 2) and 0.7 (1 to 2) the sums are 0.9, 0.8 and 1.5,
  // so entry 1 is chosen; a limit of 0.3 then keeps 0 and 1 and drops 2.
  std::size_t medoid = 0;
  float bestSum = kInfinity;
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0;
    for (float d : distance[i]) sum += d;
    if (i == 0 || sum < bestSum) {
      medoid = i;
      bestSum = sum;
    }
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == medoid || distance[medoid][i] <= maxDistanceToMedoid) kept.push_back(i);
  }
  return kept;
}

}  // namespace

std::map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(
    const DiarizationResult& result, double minChunkCleanSpeech, double minTotalCleanSpeech,
    float maxDistanceToMedoid, double minConsensus, int minChunks) {
  if (!result.chunkEmbeddings) {
    logger().warning(
        "cleanEmbeddingsBySpeaker needs chunk embeddings; set exposeChunkEmbeddings = true");
    return {};
  }
  std::map<std::string, std::vector<Interval>> speech;
  for (const TimedSpeakerSegment& segment : result.segments) {
    if (!(segment.startTimeSeconds < segment.endTimeSeconds)) continue;
    speech[segment.speakerId].push_back({segment.startTimeSeconds, segment.endTimeSeconds});
  }

  // Clean speech is a speaker's own time minus everyone else's, computed once per speaker. If A
  // speaks 0-10 and B 6-12, A keeps 0-6 and B keeps 10-12.
  std::map<std::string, std::vector<Interval>> clean;
  for (const ChunkEmbedding& chunk : *result.chunkEmbeddings) {
    if (chunk.speakerId.empty() || clean.count(chunk.speakerId) != 0) continue;
    std::vector<Interval> own;
    std::vector<Interval> others;
    for (const auto& [id, intervals] : speech) {
      std::vector<Interval>& target = id == chunk.speakerId ? own : others;
      target.insert(target.end(), intervals.begin(), intervals.end());
    }
    clean[chunk.speakerId] = subtract(merged(std::move(own)), merged(std::move(others)));
  }

  std::map<std::string, SpeakerChunks> bySpeaker;
  for (const ChunkEmbedding& chunk : *result.chunkEmbeddings) {
    if (chunk.speakerId.empty()) continue;
    // Tested ahead of validateEmbedding so that chunks with NaN or infinite values are skipped
    // without a log line.
    if (!allFinite(chunk.embedding256)) continue;
    if (!validateEmbedding(chunk.embedding256, minEmbeddingMagnitude)) continue;
    std::vector<Interval> clipped;
    double cleanDuration = 0;
    // The first pass filled clean for every non-empty speaker id, so this lookup finds an entry.
    // Continuing the example, a chunk of A from 4 to 14 is clipped to 4-6 and has 2 clean seconds.
    for (const Interval& interval : clean[chunk.speakerId]) {
      const Interval piece{std::max(chunk.startTimeSeconds, interval.start),
                           std::min(chunk.endTimeSeconds, interval.end)};
      if (!(piece.start < piece.end)) continue;
      clipped.push_back(piece);
      cleanDuration += piece.end - piece.start;
    }
    SpeakerChunks& chunks = bySpeaker[chunk.speakerId];
    const std::size_t slot = chunks.chunkIntervals.size();
    // Stored before the minimum is tested on purpose of the weights: a chunk too short to supply
    // an embedding still takes its share of overlapping time and counts in the total that
    // consensus is measured against.
    chunks.chunkIntervals.push_back(std::move(clipped));
    if (cleanDuration < minChunkCleanSpeech) continue;
    chunks.entries.push_back({VDSPOperations::l2Normalize(chunk.embedding256), slot});
  }

  std::map<std::string, std::vector<float>> embeddings;
  for (const auto& [speakerId, chunks] : bySpeaker) {
    const std::vector<Entry>& entries = chunks.entries;
    if (entries.empty()) continue;
    const std::size_t dimension = entries.front().embedding.size();
    const bool mixedSizes = std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
      return entry.embedding.size() != dimension;
    });
    // Embeddings of unequal length have no finite distance and cannot be summed, so the whole
    // speaker is skipped.
    if (mixedSizes) {
      logger().warning("Mixed embedding sizes for speaker " + speakerId + "; skipping");
      continue;
    }
    auto kept = keptAroundMedoid(entries, maxDistanceToMedoid);
    // The clamp to 0 matters because a negative minChunks would turn into a huge unsigned number
    // and exclude every speaker.
    if (!kept || kept->size() < static_cast<std::size_t>(std::max(minChunks, 0))) continue;

    const std::vector<float> weights = sharedWeights(chunks.chunkIntervals);
    float totalWeight = 0;
    for (float weight : weights) totalWeight += weight;
    float keptWeight = 0;
    std::vector<std::vector<float>> keptEmbeddings;
    std::vector<float> keptWeights;
    for (std::size_t index : *kept) {
      const Entry& entry = entries[index];
      keptWeight += weights[entry.slot];
      keptEmbeddings.push_back(entry.embedding);
      keptWeights.push_back(weights[entry.slot]);
    }
    // The kept chunks must hold enough clean seconds and a large enough share of all of them. With
    // 7 of 10 seconds kept, a minConsensus of 0.6 passes and 0.8 leaves the speaker out of the
    // result.
    if (static_cast<double>(keptWeight) < minTotalCleanSpeech ||
        static_cast<double>(keptWeight) < minConsensus * static_cast<double>(totalWeight)) {
      continue;
    }
    embeddings[speakerId] =
        VDSPOperations::l2Normalize(weightedSum(keptEmbeddings, keptWeights, dimension));
  }
  return embeddings;
}

}  // namespace sonarelle::SpeakerUtilities
