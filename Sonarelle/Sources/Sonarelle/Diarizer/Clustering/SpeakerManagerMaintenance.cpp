// The speaker database's maintenance: permanence, merging, removal, upsert, segment
// reassignment and statistics.
#include "Diarizer/Clustering/SpeakerManager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Diarizer/Clustering/SpeakerUtilities.h"
#include "Foundation/NumberFormatting.h"

namespace sonarelle {

// Only the flag changes here. removeSpeaker, removeIf and mergeSpeaker read it when their
// keepIfPermanent or stopIfPermanent argument is true; with false the mark protects nothing.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  auto stored = speakerDatabase_.find(id);
  if (stored == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  stored->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& from) {
  auto stored = speakerDatabase_.find(from);
  if (stored == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + from + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + from + ".");
  stored->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
  for (auto& entry : speakerDatabase_) entry.second.isPermanent = false;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
}

void SpeakerManager::mergeSpeaker(const std::string& id, const std::string& into,
                                  const std::optional<std::string>& mergedName,
                                  bool stopIfPermanent) {
  // Merging a speaker into itself would absorb its own record and then erase it, so equal ids stop
  // before the lookups.
  if (id == into) return;
  auto source = speakerDatabase_.find(id);
  auto destination = speakerDatabase_.find(into);
  if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
  // Only the source's mark counts, because the source is the record that disappears. A permanent
  // destination still absorbs others.
  if (stopIfPermanent && source->second.isPermanent) return;
  // mergeWith reads the source record, so the erase has to come last.
  destination->second.mergeWith(source->second, mergedName);
  speakerDatabase_.erase(source);
}

// Walks the pairs i < j in key order, so n speakers cost up to n(n-1)/2 distances. Each pair is
// judged on its own: with "1", "2" and "3" close to one another and none permanent, the result is
// 2 into 1, 3 into 1 and 3 into 2. A caller applying them in turn finds "3" already gone at the
// last one, which mergeSpeaker ignores.
std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(
    std::optional<float> speakerThreshold, bool excludeIfBothPermanent) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold);
  std::vector<const Speaker*> speakers;
  // Pointers spare a copy of every embedding and stay valid because the map does not change during
  // the call.
  for (const auto& entry : speakerDatabase_) speakers.push_back(&entry.second);
  std::vector<MergeablePair> pairs;
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    for (std::size_t j = i + 1; j < speakers.size(); ++j) {
      const Speaker& a = *speakers[i];
      const Speaker& b = *speakers[j];
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + a.id + " and " + b.id +
                     " as both are permanent");
        continue;
      }
      // The negated test also drops a NaN distance. Embeddings that cannot be compared come back
      // as infinity and are dropped as well, as is a distance equal to the threshold.
      if (!(SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < threshold)) {
        continue;
      }
      // With two permanent speakers, which get here only when excludeIfBothPermanent is false, the
      // earlier one is the source. mergeSpeaker then carries the pair out only with
      // stopIfPermanent false.
      pairs.push_back(b.isPermanent ? MergeablePair{a.id, b.id} : MergeablePair{b.id, a.id});
    }
  }
  return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  auto stored = speakerDatabase_.find(id);
  if (stored != speakerDatabase_.end() && keepIfPermanent && stored->second.isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (stored == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  speakerDatabase_.erase(stored);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeIf(const std::function<bool(const Speaker&)>& shouldRemove,
                              bool keepIfPermanent, const std::string& reason) {
  // Walking a copy keeps the iterator and the id reference valid while the live map loses entries.
  // The price is a copy of every embedding and history, and the predicate sees the records as they
  // were when the call began.
  const std::map<std::string, Speaker> snapshot = speakerDatabase_;
  for (const auto& [id, speaker] : snapshot) {
    if (!shouldRemove(speaker)) continue;
    if (keepIfPermanent && speaker.isPermanent) continue;
    speakerDatabase_.erase(id);
    logger_.info("Removing speaker " + id + " " + reason);
  }
}

void SpeakerManager::removeSpeakersInactive(platform::Date since, bool keepIfPermanent) {
  removeIf([since](const Speaker& speaker) { return speaker.updatedAt < since; }, keepIfPermanent,
           "due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(double forSeconds, bool keepIfPermanent) {
  // Turns an age into a cutoff. With 3600 the cutoff lies one hour back, so a speaker updated 3700
  // seconds ago goes and one updated 3500 seconds ago stays. A negative value puts the cutoff in
  // the future and so also catches speakers updated just now.
  removeSpeakersInactive(platform::Date::now().addingTimeInterval(-forSeconds), keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& where,
                                    bool keepIfPermanent) {
  removeIf(where, keepIfPermanent, "based on predicate");
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  upsertSpeaker(speaker.id, speaker.name, speaker.currentEmbedding, speaker.duration,
                speaker.rawEmbeddings, speaker.updateCount, speaker.createdAt, speaker.updatedAt,
                speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings,
                                   std::int64_t updateCount,
                                   std::optional<platform::Date> createdAt,
                                   std::optional<platform::Date> updatedAt, bool isPermanent) {
  // One clock reading serves both dates, so a record inserted without dates starts with equal
  // createdAt and updatedAt.
  const platform::Date now = platform::Date::now();
  auto stored = speakerDatabase_.find(id);
  if (stored == speakerDatabase_.end()) {
    Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now),
                    updatedAt.value_or(now), isPermanent);
    // The constructor call carries neither history nor update count, so both are set before the
    // record moves into the map.
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speakerDatabase_.emplace(id, std::move(speaker));
    if (auto number = numericSpeakerId(id)) {
      // Both counters only rise. With nextSpeakerId_ at 3 and highestSpeakerId_ at 2, inserting
      // "7" makes them 8 and 7; inserting "5" afterwards changes neither.
      highestSpeakerId_ = std::max(highestSpeakerId_, *number);
      // At the top of the range no number follows; creation then finds none free.
      if (*number < std::numeric_limits<std::int64_t>::max()) {
        nextSpeakerId_ = std::max(nextSpeakerId_, *number + 1);
      }
    }
    logger_.info("Inserted new speaker: " + id);
    return;
  }
  // From here on the record exists. History, count and duration are replaced, not added to, so a
  // caller passes the complete new state. The key stays the same, so the numbering is left alone.
  Speaker& speaker = stored->second;
  speaker.currentEmbedding = currentEmbedding;
  speaker.duration = duration;
  speaker.rawEmbeddings = rawEmbeddings;
  speaker.updateCount = updateCount;
  speaker.updatedAt = updatedAt.value_or(now);
  if (name) speaker.name = *name;
  // A false argument leaves an existing mark in place; clearing it takes revokePermanence or
  // resetPermanentFlags.
  if (isPermanent) speaker.isPermanent = true;
  logger_.info("Updated existing speaker: " + id);
}

bool SpeakerManager::reassignSegment(const platform::UUID& segmentId, const std::string& from,
                                     const std::string& to) {
  auto source = speakerDatabase_.find(from);
  auto destination = speakerDatabase_.find(to);
  if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  std::vector<RawEmbedding>& history = source->second.rawEmbeddings;
  // Only the first entry with this segment id is found and moved; a second one with the same id
  // would stay behind.
  auto entry = std::find_if(history.begin(), history.end(), [&](const RawEmbedding& raw) {
    return raw.segmentId == segmentId;
  });
  if (entry == history.end()) {
    logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
    return false;
  }
  // Within one speaker there is nowhere to move the entry to.
  if (source == destination) return false;
  // The entry is copied out first because the erase invalidates the iterator.
  RawEmbedding moved = *entry;
  history.erase(entry);
  destination->second.rawEmbeddings.push_back(std::move(moved));
  logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
  return true;
}

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  if (speakerDatabase_.empty()) return {0, 0, 0, 0};
  const int totalSpeakers = static_cast<int>(speakerDatabase_.size());
  float totalDuration = 0;
  std::int64_t updates = 0;
  int withHistory = 0;
  for (const auto& [id, speaker] : speakerDatabase_) {
    totalDuration += speaker.duration;
    updates += speaker.updateCount;
    if (!speaker.rawEmbeddings.empty()) ++withHistory;
  }
  // The early return above keeps the divisor from being zero. The log shows the quotient uncapped
  // while the result is capped: two speakers with 30 and 10 updates give 40 / 2 / 10, logged as
  // 2.00 and returned as 1.
  const float quotient =
      (static_cast<float>(updates) / static_cast<float>(totalSpeakers)) / 10.0f;
  logger_.info("Global stats - Speakers: " + std::to_string(totalSpeakers) + ", Duration: " +
               platform::NumberFormatting::formatFixed(totalDuration, 1) +
               "s, Avg confidence: " + platform::NumberFormatting::formatFixed(quotient, 2) +
               ", With history: " + std::to_string(withHistory));
  return {totalSpeakers, totalDuration, std::min(quotient, 1.0f), withHistory};
}

}  // namespace sonarelle
