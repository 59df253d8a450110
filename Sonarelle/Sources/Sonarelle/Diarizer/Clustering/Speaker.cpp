/*
 * Keeps a speaker's main embedding in step with its history of observations, and converts speakers
 * to and from JSON and to snapshots. A new observation passes the energy floor, joins the history,
 * causes the mean to be recalculated and is then blended into that mean once more. Adding,
 * removing and merging entries all end in recalculateMainEmbedding, so the history is the source
 * from which the main embedding is rebuilt. Decoding goes round these steps and assigns the stored
 * fields directly.
 */
#include "Diarizer/Clustering/Speaker.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Diarizer/Clustering/EmbeddingHistory.h"
#include "Diarizer/Offline/Utils/VDSPOperations.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/NumberParsing.h"
#include "Numerics/VDSP.h"

namespace sonarelle {
namespace {

std::vector<float> normalized(const std::vector<float>& values) {
  return VDSPOperations::l2Normalize(values);
}

void writeFloats(platform::JSONWriter& writer, const char* key, const std::vector<float>& values) {
  writer.key(key).beginArray();
  for (float value : values) writer.number(platform::jsonNumber(value));
  writer.endArray();
}

void writeDate(platform::JSONWriter& writer, const char* key, platform::Date date) {
  writer.key(key).number(platform::jsonNumber(date.timeIntervalSinceReferenceDate()));
}

// Malformed text is raised as a DecodingError, so a caller handles a bad segment id in the same
// way as other unreadable data.
platform::UUID decodeUUID(const platform::JSONObjectDecoder& object, const char* key) {
  const std::string text = object.decodeString(key);
  auto uuid = platform::UUID::fromString(text);
  if (!uuid) {
    throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
                                  "Attempted to decode UUID from invalid UUID string " + text);
  }
  return *uuid;
}

}  // namespace

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
  return platform::NumberParsing::parseInteger(id);
}

RawEmbedding::RawEmbedding(platform::UUID segmentId, const std::vector<float>& embedding,
                           platform::Date timestamp)
    : segmentId(segmentId), embedding(normalized(embedding)), timestamp(timestamp) {}

void RawEmbedding::encode(platform::JSONWriter& writer) const {
  writer.beginObject();
  writer.key("segmentId").string(segmentId.uuidString());
  writeFloats(writer, "embedding", embedding);
  writeDate(writer, "timestamp", timestamp);
  writer.endObject();
}

RawEmbedding RawEmbedding::decode(const platform::JSONObjectDecoder& object) {
  // The entry is built with an empty embedding and filled in afterwards, because the constructor
  // would normalise the stored values again.
  RawEmbedding entry(decodeUUID(object, "segmentId"), {},
                     platform::Date(object.decodeDouble("timestamp")));
  entry.embedding = object.decodeFloatArray("embedding");
  return entry;
}

bool Speaker::exceedsEnergyFloor(const std::vector<float>& embedding) {
  static const float floorNorm = std::sqrt(energyFloor);
  // The comparison is strict and is false for NaN, so an embedding with a NaN component is treated
  // like one below the floor. For [0.2, 0] the norm 0.2 exceeds 0.1 and the embedding passes.
  return std::sqrt(platform::vDSP_svesq(embedding.data(), 1, embedding.size())) > floorNorm;
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration,
                 std::optional<platform::Date> createdAt, std::optional<platform::Date> updatedAt,
                 bool isPermanent)
    : currentEmbedding(normalized(currentEmbedding)),
      duration(duration),
      isPermanent(isPermanent) {
  const platform::Date now = platform::Date::now();
  this->id = id ? std::move(*id) : platform::UUID::random().uuidString();
  // The fallback reads the member, because the id parameter may already have been moved from.
  this->name = name ? std::move(*name) : this->id;
  this->createdAt = createdAt.value_or(now);
  this->updatedAt = updatedAt.value_or(now);
}

// The order matters: addRawEmbedding first resets the main embedding to the history mean, which
// already includes this observation, and only then is the blend taken. With history [1, 0],
// observation [0, 1] and alpha 0.9, the mean is [0.707, 0.707], the blend [0.636, 0.736] and the
// normalised result about [0.654, 0.757].
void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding,
                                  const platform::UUID& segmentId, float alpha) {
  // The floor is tested on the raw input, since normalising would lift a faint embedding to unit
  // length and hide how weak it was.
  if (!exceedsEnergyFloor(embedding)) return;
  const std::vector<float> observation = normalized(embedding);
  addRawEmbedding(RawEmbedding(segmentId, observation, platform::Date::now()));
  // The lengths can differ because the mean takes its length from the first history entry, not
  // from the newest one.
  if (currentEmbedding.size() == observation.size()) {
    std::vector<float> blend(observation.size());
    for (std::size_t i = 0; i < blend.size(); ++i) {
      blend[i] = alpha * currentEmbedding[i] + (1 - alpha) * observation[i];
    }
    currentEmbedding = normalized(blend);
  }
  this->duration += duration;
  updatedAt = platform::Date::now();
  updateCount += 1;
}

void Speaker::addRawEmbedding(const RawEmbedding& rawEmbedding) {
  if (!exceedsEnergyFloor(rawEmbedding.embedding)) return;
  // One entry leaves for each one that joins, so a decoded history of 60 stays at 60 and is not
  // cut down to the cap.
  if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
  rawEmbeddings.push_back(rawEmbedding);
  recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const platform::UUID& segmentId) {
  auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                            [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
  if (found == rawEmbeddings.end()) return std::nullopt;
  // The entry is copied out first, because erase invalidates the iterator.
  RawEmbedding removed = *found;
  rawEmbeddings.erase(found);
  // When the last entry has gone there is no mean, so the former main embedding and updatedAt stay
  // as they were.
  recalculateMainEmbedding();
  return removed;
}

// Entries [1, 0] and [0, 1] average to [0.5, 0.5], which is normalised to about [0.707, 0.707].
// Every entry of matching length weighs the same, whatever its age or the duration of its speech.
void Speaker::recalculateMainEmbedding() {
  auto mean = EmbeddingHistory::normalizedMean(
      rawEmbeddings, [](const RawEmbedding& entry) -> const std::vector<float>& {
        // The explicit reference return type avoids copying the whole vector for each entry
        // visited.
        return entry.embedding;
      });
  if (!mean) return;
  currentEmbedding = std::move(*mean);
  updatedAt = platform::Date::now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  std::vector<RawEmbedding> combined = rawEmbeddings;
  combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
  // Trimming comes before the recalculation, so dropped entries have no part in the new mean.
  // Histories of 40 and 20 entries make 60, of which the 50 newest stay; with 30 and 20 nothing is
  // sorted, and this speaker's entries come first.
  if (combined.size() > maxRawEmbeddings) {
    combined = EmbeddingHistory::newest(std::move(combined), maxRawEmbeddings);
  }
  rawEmbeddings = std::move(combined);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  // Set again here because the recalculation returns early, without touching the date, when there
  // is no usable history.
  updatedAt = platform::Date::now();
  updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

void Speaker::encode(platform::JSONWriter& writer) const {
  writer.beginObject();
  writer.key("id").string(id);
  writer.key("name").string(name);
  writeFloats(writer, "currentEmbedding", currentEmbedding);
  writer.key("duration").number(platform::jsonNumber(duration));
  writeDate(writer, "createdAt", createdAt);
  writeDate(writer, "updatedAt", updatedAt);
  writer.key("updateCount").number(std::to_string(updateCount));
  writer.key("rawEmbeddings").beginArray();
  for (const RawEmbedding& entry : rawEmbeddings) entry.encode(writer);
  writer.endArray();
  writer.key("isPermanent").boolean(isPermanent);
  writer.endObject();
}

Speaker Speaker::decode(const platform::JSONObjectDecoder& object) {
  // The constructor fills in the current time, an update count of 1 and a normalised embedding;
  // the assignments below replace these with the stored values.
  Speaker speaker(object.decodeString("id"), object.decodeString("name"), {});
  speaker.currentEmbedding = object.decodeFloatArray("currentEmbedding");
  speaker.duration = object.decodeFloat("duration");
  speaker.createdAt = platform::Date(object.decodeDouble("createdAt"));
  speaker.updatedAt = platform::Date(object.decodeDouble("updatedAt"));
  speaker.updateCount = object.decodeInt("updateCount");
  for (const platform::JSONObjectDecoder& entry : object.decodeObjectArray("rawEmbeddings")) {
    // Entries are appended directly because addRawEmbedding would apply the energy floor and
    // recalculate the stored main embedding.
    speaker.rawEmbeddings.push_back(RawEmbedding::decode(entry));
  }
  speaker.isPermanent = object.decodeBool("isPermanent");
  return speaker;
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration,
                                 std::vector<float> mainEmbedding, platform::Date createdAt,
                                 platform::Date updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// The delegated constructor gets 0 as a temporary id, which the body replaces. Speaker id "12"
// gives 12 and "-3" gives -3, while "alice" falls back to the hash.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(0, speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt) {
  // The hash's top bit is dropped so the fallback id is never negative.
  id = numericSpeakerId(speaker.id).value_or(
      static_cast<std::int64_t>(std::hash<std::string>{}(speaker.id) >> 1));
}

std::string SendableSpeaker::label() const {
  return name.empty() ? "Speaker #" + std::to_string(id) : name;
}

}  // namespace sonarelle
