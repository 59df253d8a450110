/*
 * Compares the JSON written for a snapshot with the exact expected text, so member order,
 * escaping, number format and omitted members all count. The tests begin with the same filled
 * header and change only what they are about, then append their own part to a shared expected
 * prefix.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "SpeakerLens/MeetingSpeakerSnapshot.h"

namespace sablewick {
namespace {

// Optional members stay unset. Some values contain a slash or quotes, so every test also covers
// escaping in the header.
MeetingSpeakerSnapshot header() {
  MeetingSpeakerSnapshot snapshot;
  snapshot.adapter = MeetingSpeakerAdapter::meetChromium;
  snapshot.sourceBundleId = "com.google.Chrome";
  snapshot.engineBundleId = "com.google.Chrome";
  snapshot.engineVersion = "131.0/beta";
  snapshot.recordingSessionId = "rec/1";
  snapshot.readerInstanceId = "reader \"one\"";
  snapshot.meetingInstanceId = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  snapshot.clockEpochId = "0B7C1E3A-9D0E-4F21-8A61-5C3B2A1D4E6F";
  snapshot.sequence = 1;
  snapshot.observedAtMonotonicMs = 1234.5;
  return snapshot;
}

// Ends with a comma after clockEpochId; each test continues with the sequence member.
const char* const kHeaderJSON =
    R"({"protocolVersion":2,"adapter":"meetChromium","sourceBundleId":"com.google.Chrome",)"
    R"("engineBundleId":"com.google.Chrome","engineVersion":"131.0\/beta",)"
    R"("recordingSessionId":"rec\/1","readerInstanceId":"reader \"one\"",)"
    R"("meetingInstanceId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
    R"("clockEpochId":"0B7C1E3A-9D0E-4F21-8A61-5C3B2A1D4E6F",)";

// A mute state that is unknown leaves audioMuted out, while a known false is written. The unset
// layout, blind reason and incomplete mark leave no trace either.
TEST(MeetingSpeakerSnapshotTests, OmitsAbsentMembersAndEscapesEverySlash) {
  MeetingSpeakerSnapshot snapshot = header();
  MeetingSpeakerParticipant ada{"name:ada/l", "Ada/L", true, false, std::nullopt};
  MeetingSpeakerParticipant grace{"name:grace", "Grace", false, true, false};
  MeetingSpeakerParticipant alan{"name:alan", "Alan", false, false, true};
  snapshot.participants = {ada, grace, alan};

  EXPECT_EQ(
      encodeJSON(snapshot),
      std::string(kHeaderJSON) +
          R"("sequence":1,"observedAtMonotonicMs":1234.5,"participants":[)"
          R"({"participantKey":"name:ada\/l","displayName":"Ada\/L","active":true,"isSelf":false},)"
          R"({"participantKey":"name:grace","displayName":"Grace","active":false,"isSelf":true,"audioMuted":false},)"
          R"({"participantKey":"name:alan","displayName":"Alan","active":false,"isSelf":false,"audioMuted":true}]})");
}

// Layout and blind reason come before the participants and the incomplete mark after them. An
// empty participant list is still written as [].
TEST(MeetingSpeakerSnapshotTests, WritesBlindReasonLayoutAndIncompleteRosterInPlace) {
  MeetingSpeakerSnapshot snapshot = header();
  snapshot.layout = "gallery";
  snapshot.blindReason = "noActiveParticipant";
  snapshot.rosterIncomplete = true;

  EXPECT_EQ(
      encodeJSON(snapshot),
      std::string(kHeaderJSON) +
          R"("sequence":1,"observedAtMonotonicMs":1234.5,"layout":"gallery",)"
          R"("blindReason":"noActiveParticipant","participants":[],"rosterIncomplete":true})");
}

TEST(MeetingSpeakerSnapshotTests, WritesSequenceAndClockAsNumbers) {
  struct Case {
    std::uint64_t sequence;
    double observedAtMonotonicMs;
    const char* expected;
  };
  // Whole clock values are written without a fraction, and 1e16 switches to an exponent. The
  // largest 64-bit sequence must keep all its digits, which a detour through double would round to
  // 18446744073709551616.
  const Case cases[] = {
      {1, 0.0, R"("sequence":1,"observedAtMonotonicMs":0,)"},
      {42, 86400000.0, R"("sequence":42,"observedAtMonotonicMs":86400000,)"},
      {7, 3600000.25, R"("sequence":7,"observedAtMonotonicMs":3600000.25,)"},
      {std::numeric_limits<std::uint64_t>::max(), 0.1,
       R"("sequence":18446744073709551615,"observedAtMonotonicMs":0.1,)"},
      {2, 1e16, R"("sequence":2,"observedAtMonotonicMs":1e+16,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    MeetingSpeakerSnapshot snapshot = header();
    snapshot.sequence = c.sequence;
    snapshot.observedAtMonotonicMs = c.observedAtMonotonicMs;
    EXPECT_EQ(encodeJSON(snapshot),
              std::string(kHeaderJSON) + c.expected + R"("participants":[]})");
  }
}

}  // namespace
}  // namespace sablewick
