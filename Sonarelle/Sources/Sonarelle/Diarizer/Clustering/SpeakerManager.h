// SpeakerManager is the online diarizer's in-memory speaker database: the known speakers keyed
// by id, the numbering of the speakers it creates, the assignment of new embeddings to known or
// new speakers, loading of known speakers, queries, and the maintenance a curating application
// needs (permanence, merging, removal, upsert, segment reassignment, statistics).
//
// Distances are SpeakerUtilities::cosineDistance, incoming embedding first. A created speaker
// gets the next free decimal number as id and "Speaker <n>" as name. Ids that read as numbers
// (numericSpeakerId) take part in the numbering; other ids are valid keys that do not.
//
// It is a plain value without a lock: its owner gives every mutating call exclusive access and
// keeps reads from overlapping writes. Failures are logged on the "SpeakerManager" logger and
// reported as absent or false results; nothing throws. The map is walked in key order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Diarizer/Clustering/Speaker.h"
#include "Foundation/Date.h"
#include "Foundation/UUID.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class SpeakerManager {
 public:
  // The only embedding length that assignment and loading accept.
  static constexpr int embeddingSize = 256;
  // The weight the old main embedding keeps when an assignment refines a speaker.
  static constexpr float movingAverageWeight = 0.9f;

  struct FoundSpeaker {
    std::optional<std::string> id;
    float distance;
  };
  struct SpeakerMatch {
    std::string id;
    float distance;
  };
  struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;
  };
  struct GlobalSpeakerStats {
    int totalSpeakers;
    float totalDuration;      // seconds
    float averageConfidence;  // mean update count / 10, at most 1
    int speakersWithHistory;
  };

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);

  // Settings; a change holds from the next operation on.
  float speakerThreshold;            // an embedding closer than this joins that speaker
  float embeddingThreshold;          // a joining embedding closer than this also refines it
  float minSpeechDuration;           // seconds an unmatched embedding needs to create a speaker
  float minEmbeddingUpdateDuration;  // seconds; kept for callers, read by no operation

  // Loading and reset ---------------------------------------------------------------------------

  // initializeKnownSpeakers stores each speaker of the list whose embedding has 256 values; an id
  // already present is skipped, merged into (taking the incoming name) or overwritten as `mode`
  // says (`reset` first empties the database, keeping permanent speakers when
  // preserveIfPermanent is set, then overwrites). With preserveIfPermanent a permanent record is
  // neither merged into nor overwritten. The numbering continues after the highest numeric id
  // this call stored, merged or replaced.
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                               bool preserveIfPermanent);
  // reset empties the database, or keeps only the permanent speakers, and numbers on from the
  // highest numeric id that remains.
  void reset(bool keepIfPermanent = false);

  // Assignment and search -----------------------------------------------------------------------

  // assignSpeaker assigns one 256-value embedding backed by `speechDuration` seconds of speech:
  // to the closest speaker when it lies below the threshold (refining its main embedding below
  // embeddingThreshold, otherwise adding only the time), else to a new speaker when the speech
  // reaches minSpeechDuration. Returns the updated or created record, or nothing. A missing
  // threshold means speakerThreshold; `confidence` and `newName` have no effect.
  std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                       float confidence = 1.0f,
                                       std::optional<float> speakerThreshold = std::nullopt,
                                       const std::optional<std::string>& newName = std::nullopt);
  // findSpeaker is the closest speaker when its distance is at most the threshold, else nothing
  // and +infinity. The embedding is used as given.
  FoundSpeaker findSpeaker(const std::vector<float>& embedding,
                           std::optional<float> speakerThreshold = std::nullopt) const;
  // findMatchingSpeakers lists every speaker within the threshold, nearest first.
  std::vector<SpeakerMatch> findMatchingSpeakers(
      const std::vector<float>& embedding,
      std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& where) const;

  // Queries -------------------------------------------------------------------------------------

  bool hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) != 0; }
  int speakerCount() const { return static_cast<int>(speakerDatabase_.size()); }
  // speakerIds is every id in ascending string order ("10" before "2").
  std::vector<std::string> speakerIds() const;
  const std::map<std::string, Speaker>& getAllSpeakers() const { return speakerDatabase_; }
  std::vector<Speaker> getSpeakerList() const;
  std::optional<Speaker> getSpeaker(const std::string& id) const;
  // getCurrentSpeakerNames is speakerIds under its second name: ids, not names.
  std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
  // getGlobalSpeakerStats summarises the database and logs the summary; zeros, unlogged, when
  // it is empty.
  GlobalSpeakerStats getGlobalSpeakerStats() const;

  // Permanence ----------------------------------------------------------------------------------

  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& from);
  // resetPermanentFlags clears every speaker's mark, silently.
  void resetPermanentFlags();
  std::vector<std::string> permanentSpeakerIds() const;

  // Merging -------------------------------------------------------------------------------------

  // mergeSpeaker absorbs the speaker `id` into `into` (Speaker::mergeWith with mergedName) and
  // removes it. Nothing happens for equal or missing ids, or a permanent source with
  // stopIfPermanent. Logs nothing.
  void mergeSpeaker(const std::string& id, const std::string& into,
                    const std::optional<std::string>& mergedName = std::nullopt,
                    bool stopIfPermanent = true);
  // findMergeablePairs proposes, for every two speakers closer than the threshold, the later one
  // merged into the earlier, or into the later one when that is permanent. Changes nothing.
  std::vector<MergeablePair> findMergeablePairs(
      std::optional<float> speakerThreshold = std::nullopt,
      bool excludeIfBothPermanent = true) const;

  // Removal -------------------------------------------------------------------------------------

  void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  // Removes the speakers last updated strictly before `since`.
  void removeSpeakersInactive(platform::Date since, bool keepIfPermanent = true);
  // Removes the speakers last updated more than `forSeconds` ago.
  void removeSpeakersInactive(double forSeconds, bool keepIfPermanent = true);
  // The predicate is called once for every speaker, permanent ones included, and must not call
  // back into this database.
  void removeSpeakers(const std::function<bool(const Speaker&)>& where, bool keepIfPermanent = true);

  // Upsert and segments -------------------------------------------------------------------------

  // upsertSpeaker inserts a record (its embedding normalised, missing name and dates from the id
  // and now) or updates the stored one in place (the embedding as given, name only when given,
  // never clearing permanence, createdAt kept). A numeric id inserted moves the numbering past it.
  void upsertSpeaker(const Speaker& speaker);
  void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                     const std::vector<float>& currentEmbedding, float duration,
                     const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                     std::optional<platform::Date> createdAt,
                     std::optional<platform::Date> updatedAt, bool isPermanent);
  // reassignSegment moves the segment's history entry from one speaker to the end of another's,
  // with no cap or energy check; main embeddings, durations and counts stay. True when moved.
  // With one id for both nothing moves and the result is false.
  bool reassignSegment(const platform::UUID& segmentId, const std::string& from,
                       const std::string& to);

 private:
  struct ClosestSpeakerId {
    std::optional<std::string> speakerId;
    float distance;
  };

  ClosestSpeakerId findClosestSpeaker(const std::vector<float>& embedding) const;
  void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                             float duration, float distance);
  // The number the next created speaker gets: nextSpeakerId_, raised past every numeric id
  // stored so a creation never replaces a record. Nothing when no number is left.
  std::optional<std::int64_t> nextFreeSpeakerNumber() const;
  // Removes every speaker of a snapshot for which shouldRemove holds, unless keepIfPermanent
  // protects it, logging "Removing speaker <id> " + reason for each.
  void removeIf(const std::function<bool(const Speaker&)>& shouldRemove, bool keepIfPermanent,
                const std::string& reason);

  AppLogger logger_;
  std::map<std::string, Speaker> speakerDatabase_;
  std::int64_t nextSpeakerId_ = 1;
  std::int64_t highestSpeakerId_ = 0;
};

}  // namespace sonarelle
