/*
 * Checks how start-options JSON text is decoded into a MeetingSpeakerStartOptions. One test
 * decodes good documents and compares the resulting fields and targets. The other walks a table of
 * bad documents and expects a decoding error of a given kind for each, so a single bad target or
 * member refuses the whole document. Many documents come from one shared wrapper around a target
 * list, which leaves only the part under test to be spelled out.
 */
#include <gtest/gtest.h>

#include <string>

#include "SpeakerLens/MeetingSpeakerDecodingError.h"
#include "SpeakerLens/MeetingSpeakerStartOptions.h"

namespace sablewick {
namespace {

using Kind = MeetingSpeakerDecodingError::Kind;

// A complete target object without brackets or commas around it, so that it can be spliced into a
// list either alone or beside other targets.
const std::string kZoomTarget =
    R"({"adapter":"zoom","sourceBundleId":"us.zoom.xos","engineBundleId":"us.zoom.xos",)"
    R"("acceptedEngineVersions":["6.4.0","6.5.1"]})";

// Pastes the text between the list brackets unchecked, so it may also be wrong on purpose: an
// empty string gives an empty list, and "null" gives a list holding one null.
std::string optionsWithTargets(const std::string& targets) {
  return R"({"recordingSessionId":"rec-1","readerInstanceId":"reader-1","enabledTargets":[)" +
         targets + "]}";
}

// Unknown members stand at both levels here: "extra" in the document and "future" in a target. The
// empty readerInstanceId shows that the key must be present but its text may be empty.
TEST(MeetingSpeakerStartOptionsTests, DecodesTargetsInOrderAndIgnoresUnknownMembers) {
  const std::string json =
      R"({"recordingSessionId":"rec/1","extra":{"nested":[1,null]},"readerInstanceId":"",)"
      R"("enabledTargets":[)" +
      kZoomTarget +
      R"(,{"adapter":"meetChromium","sourceBundleId":"com.google.Chrome.app.x","future":true,)"
      R"("engineBundleId":"com.google.Chrome","acceptedEngineVersions":[]},)"
      R"({"adapter":"teams","sourceBundleId":"com.microsoft.teams2",)"
      R"("engineBundleId":"com.microsoft.teams2","acceptedEngineVersions":["25"]}]})";

  const auto options = MeetingSpeakerStartOptions::decode(json);

  EXPECT_EQ(options.recordingSessionId, "rec/1");
  EXPECT_EQ(options.readerInstanceId, "");
  // Stops the test on a wrong count, since the indexing below would otherwise read past the end.
  ASSERT_EQ(options.enabledTargets.size(), 3u);
  // The parentheses around the braced value keep the macro from splitting it at its commas.
  EXPECT_EQ(options.enabledTargets[0],
            (MeetingSpeakerTarget{
                MeetingSpeakerAdapter::zoom, "us.zoom.xos", "us.zoom.xos", {"6.4.0", "6.5.1"}}));
  EXPECT_EQ(options.enabledTargets[1], (MeetingSpeakerTarget{MeetingSpeakerAdapter::meetChromium,
                                                             "com.google.Chrome.app.x",
                                                             "com.google.Chrome",
                                                             {}}));
  EXPECT_EQ(options.enabledTargets[2].adapter, MeetingSpeakerAdapter::teams);
  // An empty target list is valid and is not treated as a missing value.
  EXPECT_TRUE(MeetingSpeakerStartOptions::decode(optionsWithTargets("")).enabledTargets.empty());
}

TEST(MeetingSpeakerStartOptionsTests, FailsAsAWhole) {
  struct Case {
    const char* name;
    std::string json;
    Kind kind;
  };
  // The kind depends on what is wrong. Text that does not parse is dataCorrupted, as is an adapter
  // string of the right type but with an unknown value. An absent key is keyNotFound, a value of
  // another JSON type is typeMismatch, and null in place of a member or list element is
  // valueNotFound. Null as the whole document is the exception and gives typeMismatch. The 1e999
  // row overflows a double, which shows that a member the decoder ignores must still parse.
  const Case cases[] = {
      {"not JSON", "recordingSessionId", Kind::dataCorrupted},
      {"empty text", "", Kind::dataCorrupted},
      {"trailing text", optionsWithTargets("") + "x", Kind::dataCorrupted},
      {"number out of range in an unknown member",
       R"({"recordingSessionId":"r","readerInstanceId":"i","enabledTargets":[],"x":1e999})",
       Kind::dataCorrupted},
      {"top level array", std::string("[").append(optionsWithTargets("")).append("]"),
       Kind::typeMismatch},
      {"top level null", "null", Kind::typeMismatch},
      {"no keys", "{}", Kind::keyNotFound},
      {"missing readerInstanceId", R"({"recordingSessionId":"r","enabledTargets":[]})",
       Kind::keyNotFound},
      {"number for readerInstanceId",
       R"({"recordingSessionId":"r","readerInstanceId":7,"enabledTargets":[]})",
       Kind::typeMismatch},
      {"null recordingSessionId",
       R"({"recordingSessionId":null,"readerInstanceId":"i","enabledTargets":[]})",
       Kind::valueNotFound},
      {"object for enabledTargets",
       R"({"recordingSessionId":"r","readerInstanceId":"i","enabledTargets":{}})",
       Kind::typeMismatch},
      {"null enabledTargets",
       R"({"recordingSessionId":"r","readerInstanceId":"i","enabledTargets":null})",
       Kind::valueNotFound},
      {"unknown adapter beside a valid target",
       optionsWithTargets(kZoomTarget +
                          R"(,{"adapter":"meet","sourceBundleId":"a","engineBundleId":"a",)"
                          R"("acceptedEngineVersions":[]})"),
       Kind::dataCorrupted},
      {"adapter in other letter case",
       optionsWithTargets(R"({"adapter":"Zoom","sourceBundleId":"a","engineBundleId":"a",)"
                          R"("acceptedEngineVersions":[]})"),
       Kind::dataCorrupted},
      {"null target", optionsWithTargets("null"), Kind::valueNotFound},
      {"string target", optionsWithTargets(R"("zoom")"), Kind::typeMismatch},
      {"missing engineBundleId",
       optionsWithTargets(R"({"adapter":"zoom","sourceBundleId":"a","acceptedEngineVersions":[]})"),
       Kind::keyNotFound},
      {"missing acceptedEngineVersions",
       optionsWithTargets(R"({"adapter":"zoom","sourceBundleId":"a","engineBundleId":"a"})"),
       Kind::keyNotFound},
      {"string for acceptedEngineVersions",
       optionsWithTargets(R"({"adapter":"zoom","sourceBundleId":"a","engineBundleId":"a",)"
                          R"("acceptedEngineVersions":"6.4.0"})"),
       Kind::typeMismatch},
      {"number among accepted versions",
       optionsWithTargets(R"({"adapter":"zoom","sourceBundleId":"a","engineBundleId":"a",)"
                          R"("acceptedEngineVersions":["6.4.0",6]})"),
       Kind::typeMismatch},
      {"null among accepted versions",
       optionsWithTargets(R"({"adapter":"zoom","sourceBundleId":"a","engineBundleId":"a",)"
                          R"("acceptedEngineVersions":[null]})"),
       Kind::valueNotFound},
      {"boolean for sourceBundleId",
       optionsWithTargets(R"({"adapter":"zoom","sourceBundleId":true,"engineBundleId":"a",)"
                          R"("acceptedEngineVersions":[]})"),
       Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A decode that returns reaches ADD_FAILURE, which records the row and lets the loop go on. An
    // exception of another type is not caught here and ends the test as failed.
    try {
      MeetingSpeakerStartOptions::decode(c.json);
      ADD_FAILURE() << "decoded";
    } catch (const MeetingSpeakerDecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.debugDescription();
    }
  }
}

}  // namespace
}  // namespace sablewick
