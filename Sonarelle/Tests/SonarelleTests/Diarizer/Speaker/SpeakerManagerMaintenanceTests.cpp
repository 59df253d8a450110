/*
 * Exercises the operations that edit an existing speaker database: permanence, upserts, merging,
 * removal, moving history entries and global statistics. Each test loads hand-made speakers,
 * changes them through the manager and reads copies back to see what changed and what had to stay.
 * Loading writes log lines of its own, so tests that compare the full log clear the capture after
 * building the database. Permanence runs through most of them, since it decides which speaker
 * survives a merge or a removal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Diarizer/Clustering/SpeakerManager.h"
#include "SpeakerTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::Date;
using platform::UUID;
using sonarelle::RawEmbedding;
using sonarelle::Speaker;
using sonarelle::SpeakerInitializationMode;
using sonarelle::SpeakerManager;
using sonarelle::testing::atDistance;
using sonarelle::testing::basis;
using sonarelle::testing::history;
using sonarelle::testing::QuietLogs;

const char* const kCategory = "SpeakerManager";

// A database holding the given speakers as they are.
SpeakerManager databaseWith(const std::vector<Speaker>& speakers) {
  // The first value limits joining a speaker, the second limits refining its embedding, and the
  // third is the least speech in seconds that creates a new one.
  SpeakerManager database(0.84f, 0.56f, 1.0f, 2.0f);
  database.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
  return database;
}

// The fixed duration of 1 and the dates 1 and 2 are the baseline that later expectations count
// from, such as a merged duration of 2.
Speaker speaker(const std::string& id, std::vector<float> embedding, bool permanent = false) {
  return Speaker(id, "Speaker " + id, embedding, 1, Date(1), Date(2), permanent);
}

TEST(SpeakerManagerMaintenanceTests, PermanenceIsSetClearedAndListed) {
  QuietLogs logs;
  SpeakerManager database = databaseWith({speaker("2", basis(0)), speaker("10", basis(1))});
  logs.clear();
  database.makeSpeakerPermanent("2");
  database.makeSpeakerPermanent("10");
  database.makeSpeakerPermanent("missing");
  database.revokePermanence(std::string("missing"));
  // Ids are sorted as strings, so "10" comes before "2".
  EXPECT_THAT(database.permanentSpeakerIds(), ElementsAre("10", "2"));
  // Changing permanence doesn't count as an update of the speaker.
  EXPECT_EQ(database.getSpeaker("2")->updatedAt, Date(2));
  database.revokePermanence(std::string("10"));
  EXPECT_THAT(database.permanentSpeakerIds(), ElementsAre("2"));
  EXPECT_THAT(logs.of(kCategory),
              ElementsAre("Marking speaker 2 as permanent.", "Marking speaker 10 as permanent.",
                          "Failed to mark speaker missing as permanent (speaker not found).",
                          "Failed to revoke permanence from speaker missing (speaker not found).",
                          "Revoking permanence from speaker 10."));

  logs.clear();
  // Clears every flag at once and, unlike revoking one by one, logs nothing.
  database.resetPermanentFlags();
  EXPECT_THAT(database.permanentSpeakerIds(), IsEmpty());
  EXPECT_THAT(logs.of(kCategory), IsEmpty());
}

TEST(SpeakerManagerMaintenanceTests, UpsertInsertsOrUpdatesInPlace) {
  QuietLogs logs;
  SpeakerManager database = databaseWith({speaker("1", basis(0)), speaker("2", basis(1))});
  // Without a name the id becomes the name. The vector (3, 4) has length 5 and is stored as (0.6,
  // 0.8); upserting accepts this length of 2 although assignment insists on 256.
  database.upsertSpeaker("12", std::nullopt, {3, 4}, 2, history(60, 0), 7, std::nullopt,
                         Date(5), false);
  const Speaker inserted = *database.getSpeaker("12");
  EXPECT_EQ(inserted.name, "12");
  EXPECT_FLOAT_EQ(inserted.currentEmbedding[0], 0.6f);  // normalised on insert
  EXPECT_EQ(inserted.rawEmbeddings.size(), 60u);        // no cap
  EXPECT_EQ(inserted.updateCount, 7);
  EXPECT_EQ(inserted.updatedAt, Date(5));
  database.upsertSpeaker(Speaker("zed", "Zed", basis(3)));
  // Inserting "12" pushes the numbering on to 13, while the non-numeric "zed" has no effect on it.
  EXPECT_EQ(database.assignSpeaker(basis(9), 2)->id, "13");

  database.makeSpeakerPermanent("2");
  // On an update the missing name keeps the old one, the creation date 100 is ignored, the missing
  // update time becomes a newer one than the stored date, and false doesn't take permanence away.
  database.upsertSpeaker("2", std::nullopt, {3, 4}, 9, {}, 4, Date(100), std::nullopt, false);
  const Speaker updated = *database.getSpeaker("2");
  EXPECT_EQ(updated.name, "Speaker 2");
  EXPECT_THAT(updated.currentEmbedding, ElementsAre(3.0f, 4.0f));  // as given on update
  EXPECT_TRUE(updated.isPermanent);
  EXPECT_EQ(updated.createdAt, Date(1));
  EXPECT_EQ(updated.duration, 9.0f);
  EXPECT_EQ(updated.updateCount, 4);
  EXPECT_GT(updated.updatedAt, Date(2));

  // Passing a whole speaker replaces the name, takes its update date as given and can switch
  // permanence on.
  database.upsertSpeaker(Speaker("1", "Renamed", basis(0), 0, Date(50), Date(60), true));
  EXPECT_EQ(database.getSpeaker("1")->name, "Renamed");
  EXPECT_EQ(database.getSpeaker("1")->updatedAt, Date(60));
  EXPECT_TRUE(database.getSpeaker("1")->isPermanent);
  const std::vector<std::string> lines = logs.of(kCategory);
  EXPECT_THAT(lines, ::testing::Contains("Inserted new speaker: 12"));
  EXPECT_THAT(lines, ::testing::Contains("Updated existing speaker: 2"));
}

TEST(SpeakerManagerMaintenanceTests, FindMergeablePairsPointsAtThePermanentSpeaker) {
  struct Case {
    const char* name;
    bool aPermanent;
    bool bPermanent;
    bool thresholdAtDistance;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // The pair runs from the later id to the earlier one unless only one of them is permanent, which
  // then becomes the destination. Two permanent speakers yield no pair. The limit is exclusive
  // here, whereas findMatchingSpeakers accepts an equal distance.
  const Case cases[] = {
      {"b into a", false, false, false, {{"b", "a"}}},
      {"a into the permanent b", false, true, false, {{"a", "b"}}},
      {"both permanent", true, true, false, {}},
      {"at the threshold", false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietLogs logs;
    SpeakerManager database = databaseWith({speaker("a", basis(0), c.aPermanent),
                                            speaker("b", atDistance(0.3), c.bPermanent),
                                            speaker("c", basis(2))});
    // Entry 0 is a itself and entry 1 is b. Reading the measured value back gives the exact float,
    // where a literal 0.3 could differ by rounding and miss the equality case.
    const float distance = database.findMatchingSpeakers(basis(0), 1.0f).at(1).distance;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& pair : database.findMergeablePairs(
             c.thresholdAtDistance ? std::optional<float>(distance) : std::nullopt, true)) {
      pairs.emplace_back(pair.speakerToMerge, pair.destination);
    }
    EXPECT_EQ(pairs, c.pairs);
    // Reading the last line is valid in all cases because loading has already logged something.
    const bool skipLogged = logs.of(kCategory).back() ==
                            "findMergeablePairs: Skipping a and b as both are permanent";
    EXPECT_EQ(skipLogged, c.aPermanent && c.bPermanent);
  }
}

TEST(SpeakerManagerMaintenanceTests, MergeSpeakerAbsorbsAndRemovesTheSource) {
  QuietLogs logs;
  Speaker source = speaker("1", basis(0));
  Speaker destination = speaker("2", basis(1), /*permanent=*/true);
  // The source holds timestamps 100–129 and the destination 0–29, so the source's entries are the
  // newer ones.
  source.rawEmbeddings = history(30, 100, 256);
  destination.rawEmbeddings = history(30, 0, 256);
  SpeakerManager database = databaseWith({source, destination});
  logs.clear();

  // Merging a speaker into itself or into an unknown id changes nothing and logs nothing.
  database.mergeSpeaker("1", "1");
  database.mergeSpeaker("1", "missing");
  EXPECT_EQ(database.speakerCount(), 2);
  // The flag protects a permanent source only, so a permanent destination can still absorb another
  // speaker.
  database.mergeSpeaker("1", "2", std::nullopt, true);
  EXPECT_FALSE(database.hasSpeaker("1"));
  const Speaker merged = *database.getSpeaker("2");
  EXPECT_EQ(merged.name, "Speaker 2");
  EXPECT_TRUE(merged.isPermanent);
  // Of the 60 combined entries the newest 50 stay, with the newest in front. Asserting the size
  // first keeps front() off an empty list.
  ASSERT_EQ(merged.rawEmbeddings.size(), 50u);
  EXPECT_EQ(merged.rawEmbeddings.front().timestamp, Date(129));
  EXPECT_EQ(merged.duration, 2.0f);
  EXPECT_THAT(logs.of(kCategory), IsEmpty());

  SpeakerManager guarded = databaseWith({speaker("1", basis(0), true), speaker("2", basis(1))});
  // The source is permanent, so the flag blocks this call; the next one passes false and goes
  // through. A given name renames the destination.
  guarded.mergeSpeaker("1", "2", std::string("Both"), true);
  EXPECT_TRUE(guarded.hasSpeaker("1"));
  guarded.mergeSpeaker("1", "2", std::string("Both"), false);
  EXPECT_FALSE(guarded.hasSpeaker("1"));
  EXPECT_EQ(guarded.getSpeaker("2")->name, "Both");
}

TEST(SpeakerManagerMaintenanceTests, RemovalSparesPermanentSpeakersWhenAsked) {
  QuietLogs logs;
  const Date now = Date::now();
  Speaker stale = speaker("1", basis(0));
  stale.updatedAt = now.addingTimeInterval(-120);
  Speaker stalePermanent = speaker("2", basis(1), true);
  stalePermanent.updatedAt = now.addingTimeInterval(-120);
  Speaker fresh = speaker("3", basis(2));
  fresh.updatedAt = now.addingTimeInterval(-5);
  SpeakerManager database = databaseWith({stale, stalePermanent, fresh});
  logs.clear();

  // Speakers 1 and 2 were both last updated 120 s ago, past the 60 s limit, but 2 is permanent and
  // is spared without a log line.
  database.removeSpeakersInactive(60.0, true);
  EXPECT_THAT(database.speakerIds(), ElementsAre("2", "3"));
  EXPECT_THAT(logs.of(kCategory), ElementsAre("Removing speaker 1 due to inactivity"));

  database.removeSpeaker("2", true);
  database.removeSpeaker("9", true);
  database.removeSpeaker("3", true);
  EXPECT_THAT(database.speakerIds(), ElementsAre("2"));
  EXPECT_THAT(logs.of(kCategory),
              ElementsAre("Removing speaker 1 due to inactivity",
                          "Failed to remove speaker: 2 (Speaker is permanent)",
                          "Failed to remove speaker: 9 (Speaker not found)",
                          "Removing speaker: 3"));

  SpeakerManager byPredicate =
      databaseWith({speaker("1", basis(0)), speaker("2", basis(1), true), speaker("3", basis(2))});
  std::vector<std::string> asked;
  // The predicate is asked about permanent speakers too, in id order. It returns true for 1 and 2,
  // yet only 1 goes, because sparing permanent speakers is the default.
  byPredicate.removeSpeakers([&](const Speaker& s) {
    asked.push_back(s.id);
    return s.id != "3";
  });
  EXPECT_THAT(asked, ElementsAre("1", "2", "3"));
  EXPECT_THAT(byPredicate.speakerIds(), ElementsAre("2", "3"));
  // Passing false lifts that protection, so the permanent speaker 2 is removed as well.
  byPredicate.removeSpeakers([](const Speaker&) { return true; }, false);
  EXPECT_EQ(byPredicate.speakerCount(), 0);
  byPredicate.removeSpeakersInactive(Date::now(), false);  // empty: nothing to do
}

TEST(SpeakerManagerMaintenanceTests, ReassignSegmentMovesOneHistoryEntry) {
  QuietLogs logs;
  Speaker from = speaker("1", basis(0));
  from.rawEmbeddings = history(3, 0, 256);
  Speaker to = speaker("2", basis(1));
  // The destination already holds 50 entries, the size a merge cuts down to, so the expected 51
  // shows that reassigning applies no cap.
  to.rawEmbeddings = history(50, 100, 256);
  SpeakerManager database = databaseWith({from, to});
  // The id is taken before the move, as the entry no longer belongs to speaker 1 afterwards.
  const UUID moved = from.rawEmbeddings[1].segmentId;
  logs.clear();

  EXPECT_TRUE(database.reassignSegment(moved, "1", "2"));
  const Speaker source = *database.getSpeaker("1");
  const Speaker destination = *database.getSpeaker("2");
  EXPECT_EQ(source.rawEmbeddings.size(), 2u);
  ASSERT_EQ(destination.rawEmbeddings.size(), 51u);
  EXPECT_EQ(destination.rawEmbeddings.back().segmentId, moved);
  // Only the history entry moves: both embeddings, the update count and the duration stay as they
  // were.
  EXPECT_EQ(source.currentEmbedding, basis(0));
  EXPECT_EQ(destination.currentEmbedding, basis(1));
  EXPECT_EQ(destination.updateCount, 1);
  EXPECT_EQ(destination.duration, 1.0f);

  // The segment has already left speaker 1, so repeating the move fails.
  EXPECT_FALSE(database.reassignSegment(moved, "1", "2"));
  // Speakers are looked up before the segment, so the log names the missing speaker and not the
  // missing segment.
  EXPECT_FALSE(database.reassignSegment(moved, "1", "9"));
  // Source and destination are the same, which is refused without a log line even though the
  // segment is there.
  EXPECT_FALSE(database.reassignSegment(moved, "2", "2"));
  EXPECT_EQ(database.getSpeaker("2")->rawEmbeddings.back().segmentId, moved);
  EXPECT_THAT(logs.of(kCategory),
              ElementsAre("Reassigned segment " + moved.uuidString() + " from 1 to 2",
                          "Segment " + moved.uuidString() + " not found in speaker 1",
                          "One or both speakers not found: from=1, to=9"));
}

TEST(SpeakerManagerMaintenanceTests, GlobalStatsCapTheConfidenceButLogTheQuotient) {
  QuietLogs logs;
  SpeakerManager empty = databaseWith({});
  logs.clear();
  const auto none = empty.getGlobalSpeakerStats();
  EXPECT_EQ(none.totalSpeakers, 0);
  EXPECT_EQ(none.totalDuration, 0.0f);
  // With no speakers the average is defined as 0, avoiding a division by zero.
  EXPECT_EQ(none.averageConfidence, 0.0f);
  EXPECT_EQ(none.speakersWithHistory, 0);
  EXPECT_THAT(logs.of(kCategory), IsEmpty());

  Speaker a = speaker("1", basis(0));
  a.updateCount = 30;
  a.duration = 2.25f;
  a.rawEmbeddings = history(1, 0, 256);
  Speaker b = speaker("2", basis(1));
  b.updateCount = 10;
  SpeakerManager database = databaseWith({a, b});
  logs.clear();
  const auto stats = database.getGlobalSpeakerStats();
  EXPECT_EQ(stats.totalSpeakers, 2);
  EXPECT_EQ(stats.totalDuration, 3.25f);
  // The 40 updates over 2 speakers average 20, and a tenth of that is 2.0. The returned value is
  // capped at 1, while the log shows 2.00.
  EXPECT_EQ(stats.averageConfidence, 1.0f);
  EXPECT_EQ(stats.speakersWithHistory, 1);
  // The duration 3.25 is an exact tie in binary and prints as 3.2, since formatting rounds it to
  // the even digit.
  EXPECT_THAT(logs.of(kCategory),
              ElementsAre("Global stats - Speakers: 2, Duration: 3.2s, Avg confidence: 2.00, "
                          "With history: 1"));

  b.updateCount = 2;
  const auto low = databaseWith({b}).getGlobalSpeakerStats();
  // Two updates for one speaker give 2 / 10 = 0.2, below the cap.
  EXPECT_FLOAT_EQ(low.averageConfidence, 0.2f);
}

}  // namespace
