/*
 * Pins down how Speaker and SendableSpeaker behave as stored records: construction, the raw
 * embedding history, merging, identity, and JSON in both directions. Most tests set the public
 * fields directly to reach a known state, call one operation, then check both the fields that must
 * change and those that must not. The mean of the history drives the main embedding, so many cases
 * use two-component vectors whose averages can be worked out by hand. Setting updatedAt to a fixed
 * old date first shows whether an operation stamped the record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "Diarizer/Clustering/Speaker.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "SpeakerTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using platform::Date;
using platform::UUID;
using sonarelle::RawEmbedding;
using sonarelle::SendableSpeaker;
using sonarelle::Speaker;
using sonarelle::testing::basis;
using sonarelle::testing::history;

// Propagates the writer's EncodingError, which the round-trip test relies on when an embedding
// holds NaN.
std::string encoded(const Speaker& speaker) {
  platform::JSONWriter writer;
  speaker.encode(writer);
  return writer.text();
}

// Malformed fields surface as a DecodingError from this one call, so tests can wrap it in a single
// try block.
Speaker decoded(const std::string& text) {
  return Speaker::decode(platform::JSONObjectDecoder::parse(text));
}

// The history is assigned after construction and so skips addRawEmbedding: no energy floor, no cap
// and no recalculation apply. `main` still goes through the constructor, which normalises it, and
// stays the current embedding until a test calls an operation that changes it.
Speaker speakerWith(std::vector<RawEmbedding> entries, std::vector<float> main = {1, 0}) {
  Speaker speaker("1", "Speaker 1", main);
  speaker.rawEmbeddings = std::move(entries);
  return speaker;
}

// Missing id and name fall back to a fresh UUID string and to that same id. The input {3, 4} has
// length 5, so it is stored as 0.6 and 0.8.
TEST(SpeakerRecordsTests, InitialiserFillsIdentityDatesAndNormalises) {
  // Read before construction, so that createdAt has a lower bound that cannot fail through clock
  // progress between the two lines.
  const Date before = Date::now();
  const Speaker anonymous(std::nullopt, std::nullopt, {3, 4});
  EXPECT_EQ(anonymous.id.size(), 36u);
  EXPECT_TRUE(UUID::fromString(anonymous.id).has_value());
  EXPECT_EQ(anonymous.name, anonymous.id);
  EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);
  EXPECT_GE(anonymous.createdAt, before);
  EXPECT_EQ(anonymous.updateCount, 1);
  EXPECT_TRUE(anonymous.rawEmbeddings.empty());
  EXPECT_THAT(anonymous.currentEmbedding, ElementsAre(FloatNear(0.6f, 1e-6), FloatNear(0.8f, 1e-6)));

  // A zero vector has no direction, and dividing by its length would give NaN, so it must come
  // through as zeros. Explicit dates, duration and permanence are taken as given.
  const Speaker silent("9", "Nine", {0, 0}, 2.5f, Date(10), Date(20), true);
  EXPECT_THAT(silent.currentEmbedding, ElementsAre(0.0f, 0.0f));
  EXPECT_EQ(silent.createdAt, Date(10));
  EXPECT_EQ(silent.updatedAt, Date(20));
  EXPECT_EQ(silent.duration, 2.5f);
  EXPECT_TRUE(silent.isPermanent);
}

// The floor excludes its own boundary: a vector of length 0.1 is refused and one of 0.11 is kept.
// At the cap each add drops one entry from the front and appends one, so 50 stays 50, and 53 stays
// 53 instead of being trimmed down to 50.
TEST(SpeakerRecordsTests, AddRawEmbeddingKeepsTheEnergyFloorAndTheCap) {
  struct Case {
    const char* name;
    int held;
    std::vector<float> embedding;
    size_t expectedCount;
    bool firstRemoved;
  };
  const Case cases[] = {
      {"at the energy floor", 3, {0.1f, 0.0f}, 3, false},
      {"above the floor", 3, {0.11f, 0.0f}, 4, false},
      {"at the cap", 50, {0.0f, 1.0f}, 50, true},
      {"past the cap after decoding", 53, {0.0f, 1.0f}, 53, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Speaker speaker = speakerWith(history(c.held, 100));
    const UUID first = speaker.rawEmbeddings.front().segmentId;
    // Both ids are copied before the add, because the front entry may be gone afterwards. Reading
    // index 1 requires each case to hold at least two entries.
    const UUID second = speaker.rawEmbeddings[1].segmentId;
    RawEmbedding entry(UUID::random(), {}, Date(500));
    entry.embedding = c.embedding;  // as stored, so the floor sees the raw energy
    speaker.addRawEmbedding(entry);
    ASSERT_EQ(speaker.rawEmbeddings.size(), c.expectedCount);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, c.firstRemoved ? second : first);
    // An unchanged count is ambiguous: it means a refusal at the floor (3 to 3) but a swap at the
    // cap (50 to 50). The firstRemoved flag tells them apart, giving false for the former and true
    // for the latter.
    const bool appended = c.expectedCount != static_cast<size_t>(c.held) || c.firstRemoved;
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId == entry.segmentId, appended);
  }
}

TEST(SpeakerRecordsTests, RecalculationAveragesEntriesOfTheFirstLength) {
  // Starting from a zero main embedding means the expected result can come from nowhere but the
  // history. The first entry sets the length to 2, so the three-component entry is left out; the
  // mean of the other two is [0.5, 0.5], or 0.7071 each once normalised.
  Speaker speaker = speakerWith({}, {0, 0});
  speaker.rawEmbeddings = {RawEmbedding(UUID::random(), {1, 0}, Date(1)),
                           RawEmbedding(UUID::random(), {0, 1}, Date(2)),
                           RawEmbedding(UUID::random(), {1, 1, 1}, Date(3))};
  speaker.updatedAt = Date(0);
  speaker.recalculateMainEmbedding();
  EXPECT_THAT(speaker.currentEmbedding,
              ElementsAre(FloatNear(0.70710677f, 1e-6), FloatNear(0.70710677f, 1e-6)));
  EXPECT_GT(speaker.updatedAt, Date(0));

  // With no history there is nothing to average, so both the embedding and the date must stay put.
  // Otherwise the speaker would lose its known voice or look freshly updated.
  Speaker empty = speakerWith({}, {1, 0});
  empty.updatedAt = Date(0);
  empty.recalculateMainEmbedding();
  EXPECT_THAT(empty.currentEmbedding, ElementsAre(1.0f, 0.0f));
  EXPECT_EQ(empty.updatedAt, Date(0));
}

TEST(SpeakerRecordsTests, UpdateMainEmbeddingBlendsTheHistoryMeanWithTheObservation) {
  // The observation {0, 3} is normalised to [0, 1] and appended before the mean is taken. The
  // history is then that one entry, so mean and observation agree and the result is [0, 1]; the
  // old main embedding [1, 0] has no share in it.
  Speaker speaker = speakerWith({}, {1, 0});
  speaker.duration = 1;
  speaker.updateMainEmbedding(2.5f, {0, 3}, UUID::random(), 0.9f);
  ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
  EXPECT_THAT(speaker.rawEmbeddings[0].embedding, ElementsAre(0.0f, 1.0f));
  EXPECT_THAT(speaker.currentEmbedding, ElementsAre(FloatNear(0, 1e-6), FloatNear(1, 1e-6)));
  EXPECT_EQ(speaker.updateCount, 2);
  EXPECT_EQ(speaker.duration, 3.5f);

  // With a history mean [1, 0] the blend is 0.9 × [1, 0] + 0.1 × [0, 1], normalised.
  Speaker blended = speakerWith({RawEmbedding(UUID::random(), {1, 0}, Date(1))}, {1, 0});
  blended.updateMainEmbedding(1, {0, 1}, UUID::random(), 0.9f);
  // The new entry has already joined the history, so the mean covers [1, 0] and [0, 1] and is
  // 0.7071 in both components. Blending gives about [0.636, 0.736], and dividing by its length
  // 0.973 gives about [0.654, 0.757].
  const float mean = 1 / std::sqrt(2.0f);
  const float norm = std::hypot(0.9f * mean + 0.1f * 0, 0.9f * mean + 0.1f);
  EXPECT_THAT(blended.currentEmbedding, ElementsAre(FloatNear(0.9f * mean / norm, 1e-5),
                                                    FloatNear((0.9f * mean + 0.1f) / norm, 1e-5)));
}

TEST(SpeakerRecordsTests, UpdateMainEmbeddingOfAnotherLengthKeepsTheHistoryMean) {
  // A two-component observation cannot be blended into a three-component mean, yet it is still
  // recorded and still counts towards duration and updateCount. The mean skips it because the
  // first entry has length 3.
  Speaker speaker = speakerWith({RawEmbedding(UUID::random(), {1, 0, 0}, Date(1))}, {1, 0, 0});
  speaker.updateMainEmbedding(2, {0, 1}, UUID::random(), 0.9f);
  EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);
  EXPECT_THAT(speaker.currentEmbedding, ElementsAre(1.0f, 0.0f, 0.0f));
  EXPECT_EQ(speaker.updateCount, 2);
  EXPECT_EQ(speaker.duration, 2.0f);

  // An observation at the energy floor is refused as a whole: the history, count, duration and
  // date all keep their values, not just the embedding.
  Speaker quiet = speakerWith({}, {1, 0});
  quiet.updatedAt = Date(0);
  quiet.updateMainEmbedding(2, {0.1f, 0}, UUID::random(), 0.9f);
  EXPECT_TRUE(quiet.rawEmbeddings.empty());
  EXPECT_EQ(quiet.updateCount, 1);
  EXPECT_EQ(quiet.duration, 0.0f);
  EXPECT_EQ(quiet.updatedAt, Date(0));
}

// Own entries take the even times 0 to 58 and the other speaker's the odd times 1 to 59. Keeping
// 50 of 60 leaves times 59 down to 10, 25 from each side, so the mean has equal components and
// normalises to 0.7071 each.
TEST(SpeakerRecordsTests, MergeKeepsTheFiftyNewestNewestFirst) {
  // Times interleave so that the newest fifty come from both speakers.
  std::vector<RawEmbedding> mine;
  std::vector<RawEmbedding> theirs;
  for (int i = 0; i < 30; ++i) {
    mine.emplace_back(UUID::random(), basis(0, 2), Date(2.0 * i));
    theirs.emplace_back(UUID::random(), basis(1, 2), Date(2.0 * i + 1));
  }
  Speaker speaker = speakerWith(mine);
  speaker.duration = 4;
  speaker.isPermanent = true;
  speaker.createdAt = Date(7);
  Speaker other("2", "Other", {0, 1}, 6);
  other.rawEmbeddings = theirs;
  other.updateCount = 5;

  // No name is passed, so the receiver keeps its own, along with its id, creation date and
  // permanence. Durations add up to 4 + 6 = 10 and update counts to 1 + 5 = 6.
  speaker.mergeWith(other, std::nullopt);
  ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
  EXPECT_EQ(speaker.rawEmbeddings.front().timestamp, Date(59));
  EXPECT_EQ(speaker.rawEmbeddings.back().timestamp, Date(10));
  // The comparison can be strict because the interleaved times contain no duplicates.
  for (size_t i = 1; i < speaker.rawEmbeddings.size(); ++i) {
    EXPECT_GT(speaker.rawEmbeddings[i - 1].timestamp, speaker.rawEmbeddings[i].timestamp);
  }
  EXPECT_EQ(speaker.name, "Speaker 1");
  EXPECT_EQ(speaker.id, "1");
  EXPECT_EQ(speaker.duration, 10.0f);
  EXPECT_EQ(speaker.updateCount, 6);
  EXPECT_EQ(speaker.createdAt, Date(7));
  EXPECT_TRUE(speaker.isPermanent);
  EXPECT_THAT(speaker.currentEmbedding,
              ElementsAre(FloatNear(0.70710677f, 1e-6), FloatNear(0.70710677f, 1e-6)));

  // 2 + 30 = 32 entries fit under the cap, so nothing is sorted or dropped: the receiver's entries
  // come first and the other's follow from index 2.
  Speaker small = speakerWith(history(2, 0));
  small.mergeWith(other, std::string("Renamed"));
  EXPECT_EQ(small.name, "Renamed");
  EXPECT_EQ(small.rawEmbeddings.size(), 32u);
  EXPECT_EQ(small.rawEmbeddings[2].segmentId, theirs[0].segmentId);  // joined order kept
}

TEST(SpeakerRecordsTests, RemoveRawEmbeddingTakesTheFirstMatch) {
  Speaker speaker = speakerWith({RawEmbedding(UUID::random(), {1, 0}, Date(1)),
                                 RawEmbedding(UUID::random(), {0, 1}, Date(2))});
  // An unknown id returns nothing and leaves the history as it was.
  EXPECT_FALSE(speaker.removeRawEmbedding(UUID::random()).has_value());
  EXPECT_EQ(speaker.rawEmbeddings.size(), 2u);

  const UUID second = speaker.rawEmbeddings[1].segmentId;
  auto removed = speaker.removeRawEmbedding(second);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->segmentId, second);
  EXPECT_THAT(speaker.currentEmbedding, ElementsAre(1.0f, 0.0f));

  // Removing the last entry empties the history, and an empty history does not recalculate. The
  // embedding therefore survives, and this date must survive with it.
  speaker.updatedAt = Date(3);
  speaker.removeRawEmbedding(speaker.rawEmbeddings[0].segmentId);
  EXPECT_TRUE(speaker.rawEmbeddings.empty());
  EXPECT_THAT(speaker.currentEmbedding, ElementsAre(1.0f, 0.0f));
  EXPECT_EQ(speaker.updatedAt, Date(3));
}

// The set lookup needs both parts to agree: b must land on the same hash as a and then compare
// equal, although name, embedding, duration, dates and permanence differ.
TEST(SpeakerRecordsTests, EqualityAndHashingLookAtTheIdAlone) {
  const Speaker a("5", "Ann", {1, 0}, 3);
  const Speaker b("5", "Bob", {0, 1}, 9, Date(1), Date(2), true);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Speaker("6", "Ann", {1, 0}, 3));
  std::unordered_set<Speaker> set{a};
  EXPECT_EQ(set.count(b), 1u);
}

// An id counts as a number when it is one optional sign followed by digits to the very end and
// fits in 64 bits. Different texts can thus share a snapshot id, as "12" and "+12" do. One past
// INT64_MAX falls back to hashing instead of wrapping.
TEST(SpeakerRecordsTests, SendableSpeakerReadsNumericIds) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> number;  // nothing: the id hashes
  };
  const Case cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Speaker speaker(std::string(c.id), "Name", {1, 0}, 2, Date(1), Date(2));
    const SendableSpeaker snapshot = speaker.toSendable();
    if (c.number) {
      EXPECT_EQ(snapshot.id, *c.number);
    } else {
      // Hashed ids are non-negative. The exact value is not asserted; what matters is that
      // toSendable and the direct constructor agree.
      EXPECT_GE(snapshot.id, 0);
      EXPECT_EQ(snapshot.id, SendableSpeaker(speaker).id);  // stable within the run
    }
    EXPECT_EQ(snapshot.name, "Name");
    EXPECT_EQ(snapshot.duration, 2.0f);
    EXPECT_EQ(snapshot.mainEmbedding, speaker.currentEmbedding);
    EXPECT_EQ(snapshot.createdAt, Date(1));
    EXPECT_EQ(snapshot.updatedAt, Date(2));
  }
}

// Equality here takes id and name and ignores duration, embedding and dates, unlike Speaker, where
// the name plays no part. The hash uses less than equality does: two snapshots with id 4 and
// different names collide but remain unequal, which hashed containers allow.
TEST(SpeakerRecordsTests, SendableSpeakerLabelAndEquality) {
  const SendableSpeaker unnamed(4, "", 0, {}, Date(), Date());
  EXPECT_EQ(unnamed.label(), "Speaker #4");
  const SendableSpeaker named(4, "Ann", 0, {}, Date(), Date());
  EXPECT_EQ(named.label(), "Ann");
  EXPECT_NE(unnamed, named);
  EXPECT_EQ(named, SendableSpeaker(4, "Ann", 9, {1}, Date(5), Date(6)));
  EXPECT_EQ(std::hash<SendableSpeaker>{}(unnamed), std::hash<SendableSpeaker>{}(named));
}

TEST(SpeakerRecordsTests, JsonRoundTripKeepsEveryFieldAsStored) {
  Speaker speaker("7", "Speaker 7", {1, 0});
  speaker.currentEmbedding = {3, 4};  // not unit length: decoding must not normalise it
  // The fractions here are exact in binary, so the restored values can be compared with plain
  // equality. The negative date covers times before the reference date.
  speaker.duration = 12.5f;
  speaker.createdAt = Date(1.5);
  speaker.updatedAt = Date(-2.25);
  speaker.updateCount = 3;
  speaker.isPermanent = true;
  const UUID segment = *UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  // One entry plus the 52 added below makes 53, above the cap of 50, to show that decoding does
  // not trim. The vector {0, 2} comes back as [0, 1], so history entries are normalised even
  // though the main embedding is not.
  speaker.rawEmbeddings = {RawEmbedding(segment, {0, 2}, Date(978307200))};
  for (int i = 0; i < 52; ++i) speaker.rawEmbeddings.push_back(history(1, i)[0]);

  const std::string text = encoded(speaker);
  const nlohmann::json document = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  // Names the complete key set, so an added, dropped or renamed key fails here; order is left
  // open.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("id", "name", "currentEmbedding", "duration",
                                                    "createdAt", "updatedAt", "updateCount",
                                                    "rawEmbeddings", "isPermanent"));
  EXPECT_EQ(document["createdAt"], 1.5);
  EXPECT_EQ(document["rawEmbeddings"][0]["segmentId"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(document["rawEmbeddings"][0]["timestamp"], 978307200.0);
  EXPECT_EQ(document["isPermanent"], true);

  const Speaker restored = decoded(text);
  EXPECT_EQ(restored.id, "7");
  EXPECT_EQ(restored.name, "Speaker 7");
  EXPECT_THAT(restored.currentEmbedding, ElementsAre(3.0f, 4.0f));
  EXPECT_EQ(restored.duration, 12.5f);
  EXPECT_EQ(restored.createdAt, Date(1.5));
  EXPECT_EQ(restored.updatedAt, Date(-2.25));
  EXPECT_EQ(restored.updateCount, 3);
  EXPECT_TRUE(restored.isPermanent);
  ASSERT_EQ(restored.rawEmbeddings.size(), 53u);
  EXPECT_EQ(restored.rawEmbeddings[0].segmentId, segment);
  EXPECT_THAT(restored.rawEmbeddings[0].embedding, ElementsAre(0.0f, 1.0f));
  EXPECT_EQ(restored.rawEmbeddings[0].timestamp, Date(978307200));
  EXPECT_EQ(restored.rawEmbeddings[52].timestamp, speaker.rawEmbeddings[52].timestamp);

  // JSON has no way to write NaN, so encoding must throw instead of producing text that cannot be
  // read back.
  speaker.currentEmbedding[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(encoded(speaker), platform::EncodingError);
}

// A missing key must give code 4865 and a value of the wrong type or form 4864, also inside a
// history entry. Types are strict: 1 is not a boolean and 1.5 is not a count.
TEST(SpeakerRecordsTests, DecodingRequiresEveryKeyWithItsType) {
  const nlohmann::json valid = nlohmann::json::parse(encoded(Speaker("1", "A", {1, 0})));
  struct Case {
    const char* key;
    nlohmann::json value;  // null: remove the key
    long code;
  };
  // The JSON library turns a braced list into an object when each item is a pair starting with a
  // string, and otherwise into an array. So {1, "x"} is an array with one bad element.
  const Case cases[] = {
      {"isPermanent", nullptr, 4865},    {"rawEmbeddings", nullptr, 4865},
      {"updateCount", 1.5, 4864},        {"isPermanent", 1, 4864},
      {"createdAt", "2001", 4864},       {"currentEmbedding", {1, "x"}, 4864},
      {"rawEmbeddings", {{{"segmentId", "nope"}, {"embedding", {1}}, {"timestamp", 0}}}, 4864},
      {"rawEmbeddings", {{{"segmentId", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}}}, 4865},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    // Each case alters a fresh copy of a document that decodes, so a failure can be traced to that
    // single key.
    nlohmann::json document = valid;
    if (c.value.is_null()) {
      document.erase(c.key);
    } else {
      document[c.key] = c.value;
    }
    try {
      decoded(document.dump());
      // Reached when bad input was accepted. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "decoded";
    } catch (const platform::DecodingError& error) {
      EXPECT_EQ(error.domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(error.code(), c.code);
    }
  }
}

}  // namespace
