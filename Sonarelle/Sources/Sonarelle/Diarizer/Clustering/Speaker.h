// The speakers the online diarizer recognises across chunks: `Speaker` (identity, display name,
// unit-length main embedding, speech time, dates and a bounded history of observed embeddings),
// `RawEmbedding` (one entry of that history), `SendableSpeaker` (a small snapshot with a numeric
// id for other threads and user interfaces) and `SpeakerInitializationMode` (how the speaker
// database loads a list of known speakers).
//
// All are plain values: a copy is independent, nothing locks and nothing logs. Embeddings are
// single-precision lists (256 values in the diarizer; the length is not checked here).
// "Normalised" means VDSPOperations::l2Normalize. Every time read is the wall clock at that step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Date.h"
#include "Foundation/UUID.h"

namespace platform {
class JSONObjectDecoder;
class JSONWriter;
}

namespace sonarelle {

// numericSpeakerId reads a speaker id as a decimal number: an optional "+" or "-" and one or more
// ASCII digits, nothing else, within the 64-bit signed range ("7", "+7" and "007" give 7).
// Anything else (a UUID string, a name) gives nothing.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

// RawEmbedding is one observed embedding of a speaker's history.
struct RawEmbedding {
  // Stores the segment id and time, and the embedding normalised.
  RawEmbedding(platform::UUID segmentId, const std::vector<float>& embedding,
               platform::Date timestamp);

  // Writes the JSON object {"segmentId", "embedding", "timestamp"}: the id upper-case, the date
  // as seconds since 2001-01-01. Throws platform::EncodingError for a non-finite number.
  void encode(platform::JSONWriter& writer) const;
  // Reads such an object with every key required and stores every field as written (nothing is
  // normalised). Throws platform::DecodingError.
  static RawEmbedding decode(const platform::JSONObjectDecoder& object);

  platform::UUID segmentId;
  std::vector<float> embedding;
  platform::Date timestamp;
};

struct SendableSpeaker;

// Speaker is one known speaker. Equality and hashing look at `id` alone.
struct Speaker {
  // Entries the history keeps through addRawEmbedding and mergeWith; decoding, upsert and
  // segment reassignment may store longer histories.
  static constexpr std::size_t maxRawEmbeddings = 50;
  // An embedding whose sum of squares is not above this is ignored by the history operations.
  static constexpr float energyFloor = 0.01f;
  // exceedsEnergyFloor tells whether the embedding's sum of squares lies above the energy floor.
  // It compares the square root with √0.01, which in single precision keeps [0.1, 0] (whose
  // rounded square 0.1f² lands just above 0.01f) at the floor, as its energy is exactly 0.01.
  static bool exceedsEnergyFloor(const std::vector<float>& embedding);

  // A missing id becomes a fresh UUID string and a missing name the id; missing dates become the
  // one instant read at the start. The embedding is stored normalised, updateCount is 1 and the
  // history empty.
  Speaker(std::optional<std::string> id, std::optional<std::string> name,
          const std::vector<float>& currentEmbedding, float duration = 0,
          std::optional<platform::Date> createdAt = std::nullopt,
          std::optional<platform::Date> updatedAt = std::nullopt, bool isPermanent = false);

  // updateMainEmbedding folds in one observation of `duration` seconds: the normalised embedding
  // joins the history, and the main embedding becomes the normalised blend of `alpha` × the
  // history mean and (1 − alpha) × the observation (the mean alone when the lengths differ).
  // Adds the duration, moves updatedAt and counts one update. An embedding at or below the energy
  // floor changes nothing.
  void updateMainEmbedding(float duration, const std::vector<float>& embedding,
                           const platform::UUID& segmentId, float alpha);
  // addRawEmbedding appends the entry (dropping the oldest one when 50 or more are held) and
  // recalculates the main embedding. An entry at or below the energy floor changes nothing.
  void addRawEmbedding(const RawEmbedding& rawEmbedding);
  // removeRawEmbedding removes the first entry of the segment and recalculates; nothing when no
  // entry matches.
  std::optional<RawEmbedding> removeRawEmbedding(const platform::UUID& segmentId);
  // recalculateMainEmbedding sets the main embedding to the normalised mean of the history
  // entries as long as the first one, and moves updatedAt. An empty history, or an empty first
  // entry, changes nothing.
  void recalculateMainEmbedding();
  // mergeWith absorbs the other speaker's history (keeping the 50 newest, newest first, when the
  // two hold more), duration and update count, and renames this one when keepName is given.
  // id, createdAt and isPermanent stay.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName);
  SendableSpeaker toSendable() const;

  // Writes the JSON object with the nine fields under their own names, in field order; dates
  // and UUIDs as for RawEmbedding. Throws platform::EncodingError for a non-finite number.
  void encode(platform::JSONWriter& writer) const;
  // Reads such an object with all nine keys required and restores every field as stored: no
  // normalisation, no cap, no default. Throws platform::DecodingError.
  static Speaker decode(const platform::JSONObjectDecoder& object);

  friend bool operator==(const Speaker& a, const Speaker& b) { return a.id == b.id; }

  std::string id;
  std::string name;
  std::vector<float> currentEmbedding;  // unit length after every operation here that sets it
  float duration = 0;                   // seconds of speech
  platform::Date createdAt;
  platform::Date updatedAt;
  std::int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;
  bool isPermanent = false;
};

// SendableSpeaker is a snapshot of a speaker for other threads and user interfaces. Equality
// compares id and name; hashing looks at id alone.
struct SendableSpeaker {
  SendableSpeaker(std::int64_t id, std::string name, float duration,
                  std::vector<float> mainEmbedding, platform::Date createdAt,
                  platform::Date updatedAt);
  // The speaker's id read by numericSpeakerId, or else a non-negative hash of the id string that
  // is stable within one process only; the other fields copied.
  explicit SendableSpeaker(const Speaker& speaker);

  // label is the name, or "Speaker #" and the id when the name is empty.
  std::string label() const;

  friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
    return a.id == b.id && a.name == b.name;
  }

  std::int64_t id;
  std::string name;
  float duration;  // seconds
  std::vector<float> mainEmbedding;
  platform::Date createdAt;
  platform::Date updatedAt;
};

// How the speaker database loads known speakers whose id it already holds (see SpeakerManager).
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace sonarelle

template <>
struct std::hash<sonarelle::Speaker> {
  std::size_t operator()(const sonarelle::Speaker& speaker) const noexcept {
    return std::hash<std::string>{}(speaker.id);
  }
};

template <>
struct std::hash<sonarelle::SendableSpeaker> {
  std::size_t operator()(const sonarelle::SendableSpeaker& speaker) const noexcept {
    return std::hash<std::int64_t>{}(speaker.id);
  }
};
