/*
 * Covers how the speaker database assigns embeddings to speakers, looks them up, loads known
 * speakers and hands out numeric ids. An assignment normalises the embedding, finds the closest
 * stored speaker and then refines it, merely extends it or creates a new one, depending on two
 * distance limits. Unit vectors along different axes lie at distance 1, beyond the default limits,
 * so tests use them to force new speakers. Later assignments depend on what earlier calls stored
 * and on the running number, so the order of calls within a test matters.
 */
#include "Diarizer/Clustering/SpeakerManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Diarizer/Clustering/SpeakerUtilities.h"
#include "Diarizer/Offline/Utils/VDSPOperations.h"
#include "SpeakerTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::Date;
using sonarelle::RawEmbedding;
using sonarelle::Speaker;
using sonarelle::SpeakerInitializationMode;
using sonarelle::SpeakerManager;
using sonarelle::testing::atDistance;
using sonarelle::testing::basis;
using sonarelle::testing::history;
using sonarelle::testing::QuietLogs;

const char* const kCategory = "SpeakerManager";

// The database as the online diarizer builds it from its default configuration.
SpeakerManager defaultDatabase() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

Speaker known(const std::string& id, int axis = 0, bool permanent = false) {
  return Speaker(id, "Known " + id, basis(axis), 5, Date(1), Date(2), permanent);
}

// The distance the database measures from `embedding` to the stored speaker `id`.
float measured(const SpeakerManager& database, const std::vector<float>& embedding,
               const std::string& id) {
  // Normalises first, as assignment does, so the result equals the database's own distance exactly
  // and can serve as a boundary value. The speaker must exist, since the optional is dereferenced
  // unchecked.
  return sonarelle::SpeakerUtilities::cosineDistance(
      sonarelle::VDSPOperations::l2Normalize(embedding), database.getSpeaker(id)->currentEmbedding);
}

TEST(SpeakerManagerTests, AnUnmatchedEmbeddingCreatesTheNextNumberedSpeaker) {
  QuietLogs logs;
  SpeakerManager database = defaultDatabase();
  // Half a second is below the 1 s minimum for a new speaker, so nothing is returned or stored.
  EXPECT_FALSE(database.assignSpeaker(basis(0), 0.5f).has_value());
  EXPECT_EQ(database.speakerCount(), 0);
  EXPECT_THAT(logs.of(kCategory),
              ElementsAre("Audio segment too short (0.5s) to create new speaker"));

  logs.clear();
  // The input has length 3 and is stored at unit length, hence the comparison with basis(0). The
  // name passed in has no effect on a newly created speaker.
  const std::optional<Speaker> first =
      database.assignSpeaker(basis(0, 256, 3.0f), 1.5f, 0.2f, std::nullopt, "Ignored");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->name, "Speaker 1");
  EXPECT_EQ(first->currentEmbedding, basis(0));
  EXPECT_EQ(first->duration, 1.5f);
  EXPECT_EQ(first->updateCount, 1);
  EXPECT_EQ(first->rawEmbeddings.size(), 1u);
  // With nobody stored there is no closest speaker, and the distance is reported as infinity.
  EXPECT_THAT(logs.of(kCategory), ElementsAre("Created new speaker 1 (distance to closest: inf)"));

  // Exactly 1 s is enough, so the minimum is inclusive. The orthogonal embedding lies 1.0 from
  // speaker 1, beyond 0.84.
  const std::optional<Speaker> second = database.assignSpeaker(basis(1), 1.0f);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "2");
  EXPECT_THAT(logs.of(kCategory).back(), "Created new speaker 2 (distance to closest: 1.0)");
}

TEST(SpeakerManagerTests, AssignmentRejectsOtherEmbeddingLengths) {
  QuietLogs logs;
  SpeakerManager database = defaultDatabase();
  // Five seconds would be long enough for a new speaker, so the length of 255 instead of 256 is
  // the sole cause of the rejection.
  EXPECT_FALSE(database.assignSpeaker(std::vector<float>(255, 1.0f), 5).has_value());
  EXPECT_EQ(database.speakerCount(), 0);
  EXPECT_THAT(logs.of(kCategory), ElementsAre("Invalid embedding size: 255"));
}

TEST(SpeakerManagerTests, TheClosestDistanceFallsIntoThreeBands) {
  struct Case {
    const char* name;
    double distance;  // from the stored speaker, about
    int threshold;    // 0: defaults; 1: speakerThreshold set to the exact distance; 2: the same
                      // for embeddingThreshold
    const char* id;   // the speaker returned
    bool refined;
  };
  // With the defaults, a distance below 0.56 refines the speaker, one from there to just under
  // 0.84 only joins, and anything from 0.84 up creates a new speaker. Both limits are exclusive,
  // which the two cases with a limit equal to the distance pin down.
  const Case cases[] = {
      {"refines", 0.3, 0, "1", true},
      {"joins without refining", 0.6, 0, "1", false},
      {"at the refinement threshold", 0.3, 2, "1", false},
      {"at the assignment threshold", 0.6, 1, "2", false},
      {"beyond the assignment threshold", 0.9, 0, "2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietLogs logs;
    SpeakerManager database = defaultDatabase();
    database.assignSpeaker(basis(0), 2.0f);
    const Speaker before = *database.getSpeaker("1");
    const std::vector<float> embedding = atDistance(c.distance);
    // The limit must be the very float the database will compute, as a rounded literal could fall
    // on either side of it.
    if (c.threshold == 1) database.speakerThreshold = measured(database, embedding, "1");
    if (c.threshold == 2) database.embeddingThreshold = measured(database, embedding, "1");

    const std::optional<Speaker> assigned = database.assignSpeaker(embedding, 3.0f);
    ASSERT_TRUE(assigned.has_value());
    EXPECT_EQ(assigned->id, c.id);
    const Speaker after = *database.getSpeaker("1");
    // Compares as strings because comparing two char pointers would compare addresses. A new
    // speaker must leave the first one untouched.
    if (std::string(c.id) == "2") {
      EXPECT_EQ(after.duration, 2.0f);
      EXPECT_EQ(after.updatedAt, before.updatedAt);
      continue;
    }
    // The duration grows by the new 3 s, from 2 to 5, whether or not the embedding is refined.
    EXPECT_EQ(after.duration, 5.0f);
    EXPECT_GE(after.updatedAt, before.updatedAt);
    // Only refinement counts as an update, adds a history entry and shifts the stored embedding.
    EXPECT_EQ(after.updateCount, c.refined ? 2 : 1);
    EXPECT_EQ(after.rawEmbeddings.size(), c.refined ? 2u : 1u);
    EXPECT_EQ(after.currentEmbedding == before.currentEmbedding, !c.refined);
  }
}

TEST(SpeakerManagerTests, FindSpeakerAcceptsADistanceEqualToTheThreshold) {
  SpeakerManager database = defaultDatabase();
  database.assignSpeaker(basis(0), 2.0f);
  const std::vector<float> embedding = atDistance(0.6);
  const float distance = measured(database, embedding, "1");
  // Lookup accepts a distance equal to the limit, while assignSpeaker treats the same equality as
  // no match.
  const SpeakerManager::FoundSpeaker found = database.findSpeaker(embedding, distance);
  EXPECT_EQ(found.id, "1");
  EXPECT_EQ(found.distance, distance);
  // At 0.9 the default limit is exceeded. The result then carries no id and an infinite distance,
  // not the 0.9 that was measured.
  const SpeakerManager::FoundSpeaker nothing = database.findSpeaker(atDistance(0.9));
  EXPECT_FALSE(nothing.id.has_value());
  EXPECT_EQ(nothing.distance, std::numeric_limits<float>::infinity());
}

TEST(SpeakerManagerTests, AZeroEmbeddingNeverMatches) {
  QuietLogs logs;
  SpeakerManager database = defaultDatabase();
  const std::vector<float> zeros(256, 0.0f);
  // A zero vector has no direction to compare, so it must survive normalisation as zeros and not
  // become NaN. It still creates a speaker, but leaves no history entry.
  const std::optional<Speaker> first = database.assignSpeaker(zeros, 2.0f);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->currentEmbedding, zeros);
  EXPECT_TRUE(first->rawEmbeddings.empty());
  // Even an identical zero vector doesn't match the stored one and opens a second speaker.
  EXPECT_EQ(database.assignSpeaker(zeros, 2.0f)->id, "2");
}

TEST(SpeakerManagerTests, FindMatchingSpeakersListsNearestFirst) {
  SpeakerManager database = defaultDatabase();
  database.initializeKnownSpeakers(
      {Speaker("a", "A", atDistance(0.5)), Speaker("b", "B", atDistance(0.1)),
       Speaker("c", "C", atDistance(0.95)), Speaker("d", "D", atDistance(0.1))},
      SpeakerInitializationMode::skip, true);
  const auto matches = database.findMatchingSpeakers(basis(0), 0.6f);
  // Speaker c at 0.95 is outside the 0.6 limit. b and d are equally near and come out in id order,
  // ahead of a at 0.5.
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].id, "b");
  EXPECT_EQ(matches[1].id, "d");
  EXPECT_EQ(matches[2].id, "a");
  // Using a's own distance as the limit still includes a, so the bound is inclusive.
  EXPECT_EQ(database.findMatchingSpeakers(basis(0), matches[2].distance).size(), 3u);
  EXPECT_THAT(database.findSpeakers([](const Speaker& s) { return s.name != "C"; }),
              ElementsAre("a", "b", "d"));
}

TEST(SpeakerManagerTests, LoadingSetsTheNumberingFromItsOwnList) {
  QuietLogs logs;
  SpeakerManager database = defaultDatabase();
  // The highest numeric id, 12, sets the next number to 13, wherever it stands in the list;
  // "alice" is passed over.
  database.initializeKnownSpeakers({known("3"), known("alice", 1), known("12", 2)},
                                   SpeakerInitializationMode::skip, true);
  EXPECT_THAT(logs.of(kCategory).back(), "Initialized with 3 known speakers, next ID will be: 13");
  EXPECT_EQ(database.getSpeaker("3")->currentEmbedding, basis(0));
  EXPECT_EQ(database.getSpeaker("3")->createdAt, Date(1));  // stored unchanged
  EXPECT_EQ(database.assignSpeaker(basis(3), 2)->id, "13");

  SpeakerManager named = defaultDatabase();
  // Without a numeric id in the list the numbering starts at 1.
  named.initializeKnownSpeakers({known("alice"), known("bob", 1)}, SpeakerInitializationMode::skip,
                                true);
  EXPECT_EQ(named.assignSpeaker(basis(3), 2)->id, "1");

  logs.clear();
  // A known speaker must have 256 values as well; this one is left out with a log line while
  // loading carries on.
  Speaker shortEmbedding("7", "Seven", std::vector<float>(128, 1.0f));
  named.initializeKnownSpeakers({shortEmbedding}, SpeakerInitializationMode::skip, true);
  EXPECT_FALSE(named.hasSpeaker("7"));
  EXPECT_EQ(logs.of(kCategory).front(), "Skipping speaker 7 - invalid embedding size: 128");
}

TEST(SpeakerManagerTests, LoadingAnIdThatIsPresentFollowsTheMode) {
  struct Case {
    SpeakerInitializationMode mode;
    bool permanent;
    const char* log;
    const char* name;      // of the stored record afterwards
    size_t historyCount;
  };
  // Merging takes the incoming name and caps the 60 combined entries at 50. Overwriting swaps the
  // record, so its 30 entries are the incoming ones and the name tells the outcomes apart. A
  // permanent record withstands every mode; under reset it survives the clearing and then refuses
  // the overwrite like any other clash.
  const Case cases[] = {
      {SpeakerInitializationMode::skip, false,
       "Speaker 4 is already initialized. Skipping new speaker.", "Known 4", 30},
      {SpeakerInitializationMode::merge, false,
       "Speaker 4 is already initialized. Merging with old speaker.", "Incoming", 50},
      {SpeakerInitializationMode::merge, true,
       "Failed to merge Speaker 4 into Speaker 4 because the existing speaker is permanent. "
       "Skipping",
       "Known 4", 30},
      {SpeakerInitializationMode::overwrite, false,
       "Speaker 4 is already initialized. Overwriting old speaker.", "Incoming", 30},
      {SpeakerInitializationMode::overwrite, true,
       "Failed to overwrite Speaker 4 because it is permanent. Skipping", "Known 4", 30},
      {SpeakerInitializationMode::reset, true,
       "Failed to overwrite Speaker 4 because it is permanent. Skipping", "Known 4", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    QuietLogs logs;
    SpeakerManager database = defaultDatabase();
    Speaker stored = known("4", 0, c.permanent);
    stored.rawEmbeddings = history(30, 100, 256);
    database.initializeKnownSpeakers({stored}, SpeakerInitializationMode::skip, true);
    Speaker incoming("4", "Incoming", basis(1), 1, Date(3), Date(4));
    incoming.rawEmbeddings = history(30, 0, 256);

    logs.clear();
    database.initializeKnownSpeakers({incoming}, c.mode, true);
    const std::vector<std::string> lines = logs.of(kCategory);
    // Loading also logs a closing summary, so the line is searched for and not compared with the
    // whole log.
    EXPECT_THAT(lines, ::testing::Contains(c.log));
    const Speaker after = *database.getSpeaker("4");
    EXPECT_EQ(after.name, c.name);
    ASSERT_EQ(after.rawEmbeddings.size(), c.historyCount);
    // Only the merge case reaches 50: all 30 stored entries, 129 down to 100, then the incoming 29
    // down to 10. The ten oldest, 0–9, are dropped.
    if (c.historyCount == 50) {
      EXPECT_EQ(after.rawEmbeddings.front().timestamp, Date(129));  // the newest first
      EXPECT_EQ(after.rawEmbeddings.back().timestamp, Date(10));
    }
  }
}

TEST(SpeakerManagerTests, ACreatedSpeakerNeverReplacesAStoredOne) {
  QuietLogs logs;
  SpeakerManager database = defaultDatabase();
  database.initializeKnownSpeakers({known("3")}, SpeakerInitializationMode::skip, true);
  // This list alone sets the numbering to 2, below the stored 3.
  database.initializeKnownSpeakers({known("1", 1)}, SpeakerInitializationMode::skip, true);
  // The new id goes past the highest stored number, 3, and doesn't fill the free 2.
  EXPECT_EQ(database.assignSpeaker(basis(5), 2)->id, "4");
  EXPECT_EQ(database.assignSpeaker(basis(6), 2)->id, "5");
  EXPECT_EQ(database.getSpeaker("3")->name, "Known 3");

  // A permanent speaker kept by a reset load counts too.
  SpeakerManager kept = defaultDatabase();
  kept.initializeKnownSpeakers({known("9", 0, true)}, SpeakerInitializationMode::skip, true);
  // The list alone would continue at 3, but the surviving 9 moves the next id to 10.
  kept.initializeKnownSpeakers({known("2", 1)}, SpeakerInitializationMode::reset, true);
  EXPECT_THAT(kept.speakerIds(), ElementsAre("2", "9"));
  EXPECT_EQ(kept.assignSpeaker(basis(5), 2)->id, "10");
}

TEST(SpeakerManagerTests, ResetKeepsPermanentSpeakersAndNumbersOnFromThem) {
  QuietLogs logs;
  SpeakerManager database = defaultDatabase();
  database.initializeKnownSpeakers({known("7", 0, true), known("carol", 1, true), known("20", 2)},
                                   SpeakerInitializationMode::skip, true);
  // Speaker 20 isn't permanent and goes, so numbering resumes after the highest remaining number,
  // 7. "carol" stays but doesn't count.
  database.reset(true);
  EXPECT_THAT(database.speakerIds(), ElementsAre("7", "carol"));
  EXPECT_EQ(database.assignSpeaker(basis(5), 2)->id, "8");
  EXPECT_EQ(logs.of(kCategory).back(), "Created new speaker 8 (distance to closest: 1.0)");
  EXPECT_THAT(logs.of(kCategory), ::testing::Contains("Speaker database reset"));

  // Without the argument permanent speakers are removed too, and numbering starts again at 1.
  database.reset();
  EXPECT_EQ(database.speakerCount(), 0);
  EXPECT_EQ(database.assignSpeaker(basis(5), 2)->id, "1");
}

TEST(SpeakerManagerTests, QueriesSortIdsAsStrings) {
  SpeakerManager database = defaultDatabase();
  // The axes are mutually orthogonal, so no embedding matches an earlier one and ten speakers
  // arise. Starting at 1 makes each id equal to its axis, which the check on speaker 4 relies on.
  for (int i = 1; i <= 10; ++i) database.assignSpeaker(basis(i), 2);
  EXPECT_THAT(database.speakerIds(),
              ElementsAre("1", "10", "2", "3", "4", "5", "6", "7", "8", "9"));
  // Despite its name, this call returns the ids and not names such as "Speaker 1".
  EXPECT_EQ(database.getCurrentSpeakerNames(), database.speakerIds());
  EXPECT_EQ(database.speakerCount(), 10);
  EXPECT_TRUE(database.hasSpeaker("10"));
  EXPECT_FALSE(database.hasSpeaker("11"));
  EXPECT_EQ(database.getSpeakerList().size(), 10u);
  EXPECT_EQ(database.getAllSpeakers().at("4").currentEmbedding, basis(4));
  EXPECT_FALSE(database.getSpeaker("0").has_value());
}

}  // namespace
