// libSpeakerLens as its clients load it: the shared library, driven from a C program on the
// simulated machine a scenario file describes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "ScenarioTestSupport/Program.h"
#include "ScenarioTestSupport/ScenarioDirectory.h"

namespace {

using Json = nlohmann::json;

// What one entry of a snapshot's "participants" must show; other members of the entry are not
// compared.
struct Participant {
  std::string displayName;
  bool active;
  bool isSelf;
};

// Relies on the driver printing each snapshot on a line of its own. A line that is not JSON makes
// the parse throw, which fails the test.
std::vector<Json> lines(const std::string& text) {
  std::vector<Json> parsed;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) parsed.push_back(Json::parse(line));
  return parsed;
}

// Each row's scenario is written to a file whose path reaches the driver through an environment
// variable, while the options and snapshot count go in as arguments. Every snapshot printed must
// then show the same roster, not just the last one.
TEST(SpeakerLensLibraryTests, PrintsTheRosterOfTheMeetingOnTheScenariosMachine) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* options;
    int snapshots;
    std::string engineVersion;
    std::vector<Participant> participants;
    // How many actions the journal must hold after the whole run, not per snapshot.
    std::size_t presses;
  };
  // In the first row the extra class "kssMZb" makes the first tile active, and the second tile
  // gives its class as an attribute string instead of a list. In the second row the participant
  // list appears only once the menu item is pressed; its "(Me)" entry is what marks the second
  // person as self. That row needs the raw-string delimiter "json", because the text contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  const std::vector<Case> cases = {
      {"Meet in a browser", R"({
         "desktop": {
           "applications": [{"bundleIdentifier": "com.google.Chrome", "pid": 100, "parentPid": 1,
                             "bundlePath": "/Applications/Chrome.app"}],
           "bundles": [{"path": "/Applications/Chrome.app",
                        "info": {"CFBundleShortVersionString": "130.0.6723.117"}}]},
         "accessibility": {"trusted": true, "applications": [{"pid": 100, "windows": [
           {"role": "AXWindow", "title": "Meet - abc-defg-hij", "children": [
             {"domClassList": ["dkjMxf", "kssMZb"], "children": [
               {"role": "AXStaticText", "value": "Ada Lovelace"}]},
             {"attributes": {"AXDOMClassList": "dkjMxf"}, "children": [
               {"role": "AXStaticText", "value": "Grace Hopper"}]}]}]}]}})",
       R"({"recordingSessionId": "s", "readerInstanceId": "r", "enabledTargets": [
             {"adapter": "meetChromium", "sourceBundleId": "com.google.Chrome",
              "engineBundleId": "com.google.Chrome",
              "acceptedEngineVersions": ["130.0.6723.117"]}]})",
       2, "130.0.6723.117", {{"Ada Lovelace", true, false}, {"Grace Hopper", false, false}}, 0},
      {"Zoom with its participant list closed", R"json({
         "desktop": {
           "applications": [{"bundleIdentifier": "us.zoom.xos", "pid": 300, "parentPid": 1,
                             "bundlePath": "/Applications/zoom.us.app"}],
           "bundles": [{"path": "/Applications/zoom.us.app",
                        "info": {"CFBundleShortVersionString": "6.4.0"}}]},
         "accessibility": {"trusted": true, "applications": [{"pid": 300,
           "menuBar": {"role": "AXMenuBar", "children": [
             {"id": "participants", "role": "AXMenuItem", "identifier": "onManageParticipants:",
              "actions": {"AXPress": {"addChildren": [{"to": "meeting", "children": [
                {"role": "AXGroup", "title": "Participants", "children": [
                  {"identifier": "ZMHCTableItemType_PANELIST", "children": [
                    {"role": "AXStaticText", "value": "Grace Hopper (Me)"}]}]}]}]}}}]},
           "windows": [
             {"role": "AXWindow", "title": "Zoom Workplace"},
             {"id": "meeting", "role": "AXWindow", "title": "Zoom Meeting", "children": [
               {"role": "AXTabGroup",
                "description": "Ada Lovelace, Computer audio unmuted, Video on, Active Speaker"},
               {"role": "AXTabGroup",
                "description": "Grace Hopper, Computer audio muted, Video on"}]}]}]}})json",
       R"({"recordingSessionId": "s", "readerInstanceId": "r", "enabledTargets": [
             {"adapter": "zoom", "sourceBundleId": "us.zoom.xos", "engineBundleId": "us.zoom.xos",
              "acceptedEngineVersions": []}]})",
       3, "6.4.0", {{"Ada Lovelace", true, false}, {"Grace Hopper", false, true}}, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Created anew for each row and kept until the end of the loop body, because the journal is
    // read from it after the program has finished.
    platform::testing::ScenarioDirectory directory;
    const std::string scenario = directory.writeScenario(row.scenario);
    const auto result = platform::testing::runProgram(
        SPEAKER_LENS_DRIVER, {row.options, std::to_string(row.snapshots)},
        {{"SABLEWICK_SCENARIO", scenario}});
    // The driver exits with 1 when one of its own checks failed and writes the reason to standard
    // error, so that text is shown with the status.
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");

    const std::vector<Json> snapshots = lines(result.standardOutput);
    // The indexing below needs the exact count. A failure here leaves the test, so later rows do
    // not run.
    ASSERT_EQ(snapshots.size(), static_cast<std::size_t>(row.snapshots)) << result.standardOutput;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
      SCOPED_TRACE(i);
      const Json& snapshot = snapshots[i];
      // Numbering starts at 1: three snapshots carry 1, 2 and 3.
      EXPECT_EQ(snapshot["sequence"], i + 1);
      EXPECT_EQ(snapshot["engineVersion"], row.engineVersion);
      // The value itself is not checked, only that it stays the same from one snapshot to the
      // next.
      EXPECT_EQ(snapshot["meetingInstanceId"], snapshots[0]["meetingInstanceId"]);
      // The message is evaluated only when the expectation fails, which means the key exists;
      // looking up an absent key in a const object is not allowed.
      EXPECT_FALSE(snapshot.contains("blindReason")) << snapshot["blindReason"];
      ASSERT_EQ(snapshot["participants"].size(), row.participants.size());
      for (std::size_t p = 0; p < row.participants.size(); ++p) {
        EXPECT_EQ(snapshot["participants"][p]["displayName"], row.participants[p].displayName);
        EXPECT_EQ(snapshot["participants"][p]["active"], row.participants[p].active);
        EXPECT_EQ(snapshot["participants"][p]["isSelf"], row.participants[p].isSelf);
      }
    }
    // The second row expects one press over three snapshots, so the list must be opened once and
    // not again on each poll.
    EXPECT_EQ(directory.journalLines("action").size(), row.presses);
  }
}

}  // namespace
