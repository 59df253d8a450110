/*
 * Holds the known speakers by id and decides which of them an embedding belongs to. assignSpeaker
 * scans the database for the smallest cosine distance, then either updates that speaker or, when
 * the speech is long enough, creates one under the next free number. The find methods make the
 * same comparison without changing anything. Loading, resetting and creating speakers all maintain
 * the two number counters, and nextFreeSpeakerNumber checks the next one against the stored ids
 * before it is used. Speakers are handed out as copies, so editing one does not alter the
 * database.
 */
#include "Diarizer/Clustering/SpeakerManager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Diarizer/Clustering/SpeakerUtilities.h"
#include "Diarizer/Offline/Utils/VDSPOperations.h"
#include "Foundation/NumberFormatting.h"

namespace sonarelle {
namespace {

// Serves both as the starting value that a finite distance beats and as the distance reported when
// nobody matches.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

std::string text(float value) { return platform::NumberFormatting::description(value); }

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold,
                               float minSpeechDuration, float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager") {}

// In reset mode the database is emptied first, so an id can already be present only if a permanent
// speaker was kept or the list repeats it. A repeated id replaces the earlier record, unless that
// record is permanent and preserveIfPermanent is set.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                             SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
  // Counts only numeric ids accepted from this list. Ids that were skipped or stored earlier do
  // not raise it; nextFreeSpeakerNumber takes stored ones into account later by scanning the
  // database.
  std::int64_t maxId = 0;
  for (const Speaker& speaker : speakers) {
    if (speaker.currentEmbedding.size() != static_cast<std::size_t>(embeddingSize)) {
      logger_.warning("Skipping speaker " + speaker.id + " - invalid embedding size: " +
                      std::to_string(speaker.currentEmbedding.size()));
      continue;
    }
    auto stored = speakerDatabase_.find(speaker.id);
    if (stored != speakerDatabase_.end()) {
      Speaker& existing = stored->second;
      const bool protectedRecord = existing.isPermanent && preserveIfPermanent;
      switch (mode) {
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + speaker.id +
                          " is already initialized. Skipping new speaker.");
          // Inside the switch, continue moves on to the next speaker in the list, so a skipped
          // record reaches neither the number tracking nor the log line below.
          continue;
        case SpeakerInitializationMode::merge:
          if (protectedRecord) {
            logger_.warning("Failed to merge Speaker " + speaker.id + " into Speaker " +
                            existing.id + " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + speaker.id +
                          " is already initialized. Merging with old speaker.");
          // Passing the incoming name as keepName makes the stored speaker take over that name.
          existing.mergeWith(speaker, speaker.name);
          break;
        case SpeakerInitializationMode::overwrite:
        case SpeakerInitializationMode::reset:
          if (protectedRecord) {
            logger_.warning("Failed to overwrite Speaker " + speaker.id +
                            " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + speaker.id +
                          " is already initialized. Overwriting old speaker.");
          // The whole record is replaced, including history, dates and the permanent flag. The map
          // key stays right because the record was found under the same id.
          existing = speaker;
          break;
      }
    } else {
      speakerDatabase_.emplace(speaker.id, speaker);
    }
    if (auto number = numericSpeakerId(speaker.id)) maxId = std::max(maxId, *number);
    logger_.info("Initialized known speaker: " + speaker.id + " with " +
                 std::to_string(speaker.rawEmbeddings.size()) + " raw embeddings");
  }
  // An id at the top of the range leaves no number after it; creation then finds none free.
  const std::int64_t next = maxId == std::numeric_limits<std::int64_t>::max() ? maxId : maxId + 1;
  highestSpeakerId_ = maxId;
  nextSpeakerId_ = next;
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
               " known speakers, next ID will be: " + std::to_string(next));
}

void SpeakerManager::reset(bool keepIfPermanent) {
  if (!keepIfPermanent) {
    speakerDatabase_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
  } else {
    // Erasing comes before the scan, so numbers of removed speakers become free again. If "3" and
    // "alice" remain, the highest number is 3 and the next is 4; with no numeric id left,
    // numbering restarts at 1.
    std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
    std::int64_t highest = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
      if (auto number = numericSpeakerId(id)) highest = std::max(highest, *number);
    }
    highestSpeakerId_ = highest;
    nextSpeakerId_ = highest == std::numeric_limits<std::int64_t>::max() ? highest : highest + 1;
  }
  logger_.info("Speaker database reset");
}

// A match needs a distance strictly below the threshold: with 0.7, a distance of 0.69 updates the
// closest speaker, while exactly 0.7 goes on to the creation path. Nothing is returned for a wrong
// embedding size, for speech too short to found a speaker, or when the numbers have run out.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding,
                                                     float speechDuration, float /*confidence*/,
                                                     std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
  if (embedding.size() != static_cast<std::size_t>(embeddingSize)) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return std::nullopt;
  }
  const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  const float threshold = speakerThreshold.value_or(this->speakerThreshold);
  const ClosestSpeakerId closest = findClosestSpeaker(normalized);
  if (closest.speakerId && closest.distance < threshold) {
    updateExistingSpeaker(*closest.speakerId, normalized, speechDuration, closest.distance);
    // The lookup cannot fail, since the id has just come from the database and the update removes
    // nothing. The copy is taken after the update and so shows its effect.
    return speakerDatabase_.at(*closest.speakerId);
  }
  // Written as a negation so that a NaN duration is turned away too.
  if (!(minSpeechDuration <= speechDuration)) {
    logger_.debug("Audio segment too short (" + text(speechDuration) +
                  "s) to create new speaker");
    return std::nullopt;
  }
  const std::optional<std::int64_t> number = nextFreeSpeakerNumber();
  if (!number) {
    logger_.error("No speaker number left to create a new speaker");
    return std::nullopt;
  }
  // The counter stops at the top of the range instead of overflowing. Once the speaker with that
  // last number is stored, nextFreeSpeakerNumber returns nothing.
  nextSpeakerId_ = *number == std::numeric_limits<std::int64_t>::max() ? *number : *number + 1;
  highestSpeakerId_ = std::max(highestSpeakerId_, *number);
  const std::string id = std::to_string(*number);
  Speaker speaker(id, "Speaker " + id, normalized, speechDuration, std::nullopt, std::nullopt,
                  false);
  // Seeds the history with the founding observation before the speaker is stored. Without it, the
  // next update would compute its mean from the later observation alone and lose the first one.
  speaker.addRawEmbedding(RawEmbedding(platform::UUID::random(), normalized, platform::Date::now()));
  speakerDatabase_.insert_or_assign(id, speaker);
  logger_.info("Created new speaker " + id + " (distance to closest: " + text(closest.distance) +
               ")");
  return speaker;
}

// Takes the larger of the counter and the highest stored number plus one. With "2", "9" and "bob"
// stored and the counter at 4 the result is 10; with only "2" stored and the counter at 6 it is 6,
// so a number below the counter is not handed out again.
std::optional<std::int64_t> SpeakerManager::nextFreeSpeakerNumber() const {
  std::int64_t highestStored = 0;
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (auto number = numericSpeakerId(id)) highestStored = std::max(highestStored, *number);
  }
  // This check must precede the addition below, because adding one to the largest signed value is
  // undefined behaviour.
  if (highestStored == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return std::max(nextSpeakerId_, highestStored + 1);
}

SpeakerManager::ClosestSpeakerId SpeakerManager::findClosestSpeaker(
    const std::vector<float>& embedding) const {
  ClosestSpeakerId closest{std::nullopt, kInfinity};
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    // The strict comparison lets the first speaker in key order win a tie, and a NaN distance is
    // never chosen. If the database is empty, the id stays unset and the distance infinite.
    if (distance < closest.distance) closest = {id, distance};
  }
  return closest;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId,
                                           const std::vector<float>& embedding, float duration,
                                           float distance) {
  auto stored = speakerDatabase_.find(speakerId);
  if (stored == speakerDatabase_.end()) {
    logger_.error("Speaker " + speakerId + " not found in database");
    return;
  }
  Speaker& speaker = stored->second;
  if (distance < embeddingThreshold) {
    // Below the energy floor nothing at all is recorded, not even the duration.
    if (!Speaker::exceedsEnergyFloor(embedding)) return;
    speaker.updateMainEmbedding(duration, embedding, platform::UUID::random(),
                                movingAverageWeight);
    return;
  }
  speaker.duration += duration;
  speaker.updatedAt = platform::Date::now();
}

// Here a distance equal to the threshold still matches, unlike in assignSpeaker. Without a match
// the distance is reported as infinity, not as that of the closest speaker who was rejected.
SpeakerManager::FoundSpeaker SpeakerManager::findSpeaker(
    const std::vector<float>& embedding, std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold);
  const ClosestSpeakerId closest = findClosestSpeaker(embedding);
  if (closest.speakerId && closest.distance <= threshold) {
    return {closest.speakerId, closest.distance};
  }
  return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::SpeakerMatch> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold);
  std::vector<SpeakerMatch> matches;
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
    // A NaN distance fails this test, which also keeps it out of the sort, where it would break
    // the ordering the comparison relies on.
    if (distance <= threshold) matches.push_back({id, distance});
  }
  // Nearest first; the stable sort leaves speakers at equal distance in key order.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const SpeakerMatch& a, const SpeakerMatch& b) {
                     return a.distance < b.distance;
                   });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(
    const std::function<bool(const Speaker&)>& where) const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase_) {
    // The predicate sees the stored record itself, not a copy. It runs in the middle of the
    // iteration, so it must not cause speakers to be removed.
    if (where(speaker)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  // The map's key order is plain string order already.
  std::vector<std::string> ids;
  ids.reserve(speakerDatabase_.size());
  // String order puts "10" before "2", so the list does not follow the numeric order of the ids.
  for (const auto& entry : speakerDatabase_) ids.push_back(entry.first);
  return ids;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
  std::vector<Speaker> speakers;
  speakers.reserve(speakerDatabase_.size());
  // Full copies, histories included, in the same key order that speakerIds uses.
  for (const auto& entry : speakerDatabase_) speakers.push_back(entry.second);
  return speakers;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  auto stored = speakerDatabase_.find(id);
  if (stored == speakerDatabase_.end()) return std::nullopt;
  return stored->second;
}

}  // namespace sonarelle
