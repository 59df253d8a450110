#include "Diarizer/Clustering/Speaker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "Diarizer/Clustering/EmbeddingHistory.h"
#include "Diarizer/Offline/Utils/VDSPOperations.h"
#include "Foundation/Error.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/NumberFormatting.h"
#include "Numerics/VDSP.h"

namespace sonarelle {
namespace {

using nlohmann::json;

std::vector<float> normalized(const std::vector<float>& values) {
  return VDSPOperations::l2Normalize(values);
}

// The codes and texts of the platform's keyed coders.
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

template <typename Number>
std::string numberText(Number value, const char* key) {
  if (!std::isfinite(value)) {
    throw platform::Error(platform::kCocoaErrorDomain, kCoderInvalidValueError,
                          std::string("Unable to encode a non-finite number. (") + key + ")");
  }
  return platform::NumberFormatting::description(value);
}

void writeFloats(platform::JSONWriter& writer, const char* key, const std::vector<float>& values) {
  writer.key(key).beginArray();
  for (float value : values) writer.number(numberText(value, key));
  writer.endArray();
}

void writeDate(platform::JSONWriter& writer, const char* key, platform::Date date) {
  writer.key(key).number(numberText(date.timeIntervalSinceReferenceDate(), key));
}

json parseObject(std::string_view text) {
  json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) throw corrupt("root");
  return document;
}

const json& member(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) throw missing(key);
  return *found;
}

std::string stringMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_string()) throw corrupt(key);
  return value.get<std::string>();
}

double doubleMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_number()) throw corrupt(key);
  return value.get<double>();
}

std::int64_t integerMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (value.is_number_unsigned()) {
    auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw corrupt(key);
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (!value.is_number_integer()) throw corrupt(key);
  return value.get<std::int64_t>();
}

bool boolMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_boolean()) throw corrupt(key);
  return value.get<bool>();
}

std::vector<float> floatsMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_array()) throw corrupt(key);
  std::vector<float> numbers;
  numbers.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_number()) throw corrupt(key);
    numbers.push_back(static_cast<float>(element.get<double>()));
  }
  return numbers;
}

platform::UUID uuidMember(const json& object, const char* key) {
  auto uuid = platform::UUID::fromString(stringMember(object, key));
  if (!uuid) throw corrupt(key);
  return *uuid;
}

RawEmbedding decodeRawEmbedding(const json& object) {
  if (!object.is_object()) throw corrupt("rawEmbeddings");
  RawEmbedding entry(uuidMember(object, "segmentId"), {},
                     platform::Date(doubleMember(object, "timestamp")));
  entry.embedding = floatsMember(object, "embedding");
  return entry;
}

}  // namespace

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
  std::string_view digits = id;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+", and reports values outside the range.
  std::string_view text = id.front() == '+' ? id.substr(1) : id;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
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

std::string RawEmbedding::encoded() const {
  platform::JSONWriter writer;
  encode(writer);
  return writer.text();
}

RawEmbedding RawEmbedding::decoded(std::string_view text) {
  return decodeRawEmbedding(parseObject(text));
}

bool Speaker::exceedsEnergyFloor(const std::vector<float>& embedding) {
  static const float floorNorm = std::sqrt(energyFloor);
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
  this->name = name ? std::move(*name) : this->id;
  this->createdAt = createdAt.value_or(now);
  this->updatedAt = updatedAt.value_or(now);
}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding,
                                  const platform::UUID& segmentId, float alpha) {
  if (!exceedsEnergyFloor(embedding)) return;
  const std::vector<float> observation = normalized(embedding);
  addRawEmbedding(RawEmbedding(segmentId, observation, platform::Date::now()));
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
  if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
  rawEmbeddings.push_back(rawEmbedding);
  recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const platform::UUID& segmentId) {
  auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                            [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
  if (found == rawEmbeddings.end()) return std::nullopt;
  RawEmbedding removed = *found;
  rawEmbeddings.erase(found);
  recalculateMainEmbedding();
  return removed;
}

void Speaker::recalculateMainEmbedding() {
  auto mean = EmbeddingHistory::normalizedMean(
      rawEmbeddings, [](const RawEmbedding& entry) -> const std::vector<float>& {
        return entry.embedding;
      });
  if (!mean) return;
  currentEmbedding = std::move(*mean);
  updatedAt = platform::Date::now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  std::vector<RawEmbedding> combined = rawEmbeddings;
  combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
  if (combined.size() > maxRawEmbeddings) {
    combined = EmbeddingHistory::newest(std::move(combined), maxRawEmbeddings);
  }
  rawEmbeddings = std::move(combined);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  updatedAt = platform::Date::now();
  updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

void Speaker::encode(platform::JSONWriter& writer) const {
  writer.beginObject();
  writer.key("id").string(id);
  writer.key("name").string(name);
  writeFloats(writer, "currentEmbedding", currentEmbedding);
  writer.key("duration").number(numberText(duration, "duration"));
  writeDate(writer, "createdAt", createdAt);
  writeDate(writer, "updatedAt", updatedAt);
  writer.key("updateCount").number(std::to_string(updateCount));
  writer.key("rawEmbeddings").beginArray();
  for (const RawEmbedding& entry : rawEmbeddings) entry.encode(writer);
  writer.endArray();
  writer.key("isPermanent").boolean(isPermanent);
  writer.endObject();
}

std::string Speaker::encoded() const {
  platform::JSONWriter writer;
  encode(writer);
  return writer.text();
}

Speaker Speaker::decoded(std::string_view text) {
  const json object = parseObject(text);
  Speaker speaker(stringMember(object, "id"), stringMember(object, "name"), {});
  speaker.currentEmbedding = floatsMember(object, "currentEmbedding");
  speaker.duration = static_cast<float>(doubleMember(object, "duration"));
  speaker.createdAt = platform::Date(doubleMember(object, "createdAt"));
  speaker.updatedAt = platform::Date(doubleMember(object, "updatedAt"));
  speaker.updateCount = integerMember(object, "updateCount");
  const json& history = member(object, "rawEmbeddings");
  if (!history.is_array()) throw corrupt("rawEmbeddings");
  for (const json& entry : history) speaker.rawEmbeddings.push_back(decodeRawEmbedding(entry));
  speaker.isPermanent = boolMember(object, "isPermanent");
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
