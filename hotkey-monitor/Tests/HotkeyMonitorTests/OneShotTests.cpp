/*
 * Runs the commands that answer once and exit, each against a variation of the shared
 * notes-and-mail scenario. A row's change function edits a freshly parsed copy, which is written
 * out as the scenario file of a new child process. Results are judged by output and status and,
 * for activation, by the journal the simulated machine leaves in the scenario directory. The last
 * test bypasses that path and hands the program scenario files that it must reject.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Foundation/FileWriting.h"
#include "HotkeyMonitorProcess.h"

namespace {

using Json = nlohmann::json;
using platform::testing::ProgramResult;
using platform::testing::ScenarioDirectory;

// Parses anew on each call, so a row can edit its scenario without affecting the next.
Json desktopScenario() { return Json::parse(sablewick::testing::kNotesAndMailScenario); }

// The directory belongs to the caller because the journal has to be read after the program has
// ended.
ProgramResult run(const Json& scenario, const std::vector<std::string>& arguments,
                  ScenarioDirectory& directory) {
  return sablewick::testing::runHotkeyMonitor(directory, arguments, scenario.dump());
}

// Returns a reference into the scenario, so assignments through it edit the notes field in place.
// The path relies on notes being the first application and the field being the first child of its
// only window.
Json& field(Json& scenario) {
  return scenario["accessibility"]["applications"][0]["windows"][0]["children"][0];
}

// A context needs a trusted process, a focused element that is not secure, a text value and a
// selection that fits it. Failing one of these gives no partial answer, just status 1. A named
// target is asked for its own focus, so mail answers with its empty field even while notes is
// frontmost.
TEST(OneShotTests, TextFieldContextReportsTheFocusedFieldOrExitsWithOne) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::vector<std::string> arguments;
    // An empty field still has a context with an empty text, so an empty output here cannot be
    // confused with that case.
    std::string output;  // empty: exit status 1
  };
  const std::vector<Row> rows = {
      {"caret at the end", [](Json&) {}, {"text-field-context"},
       R"({"selectedLength":0,"selectedLocation":3,"text":"abc"})"},
      {"for the focused application", [](Json&) {}, {"text-field-context", "com.example.notes"},
       R"({"selectedLength":0,"selectedLocation":3,"text":"abc"})"},
      {"selection in UTF-16 units, slashes escaped",
       [](Json& s) {
         // In UTF-16 units "a" is at 0, "/" at 1, the emoji at 2 and 3 and "b" at 4, so location 2
         // with length 2 selects exactly the emoji. Counting bytes or code points would give other
         // numbers. For "abc" the same range ends at 4, past its length of 3, and is refused.
         field(s)["value"] = "a/\U0001F600b";
         field(s)["attributes"]["AXSelectedTextRange"] = {{"location", 2}, {"length", 2}};
       },
       {"text-field-context"},
       "{\"selectedLength\":2,\"selectedLocation\":2,\"text\":\"a\\/\U0001F600b\"}"},
      {"selection past the end",
       [](Json& s) { field(s)["attributes"]["AXSelectedTextRange"] = {{"location", 2}, {"length", 2}}; },
       {"text-field-context"}, ""},
      {"no selection", [](Json& s) { field(s).erase("attributes"); }, {"text-field-context"}, ""},
      {"a value that is not text", [](Json& s) { field(s).erase("value"); field(s)["attributes"]["AXValue"] = 5; },
       {"text-field-context"}, ""},
      {"secure field", [](Json& s) { field(s)["role"] = "AXSecureTextField"; },
       {"text-field-context"}, ""},
      {"untrusted", [](Json& s) { s["accessibility"]["trusted"] = false; }, {"text-field-context"},
       ""},
      {"no focused text field",
       [](Json& s) { s["accessibility"]["applications"][0].erase("focusedElement"); },
       {"text-field-context"}, ""},
      {"the target's own focus when the system's belongs to another application", [](Json&) {},
       {"text-field-context", "com.example.mail"},
       R"({"selectedLength":0,"selectedLocation":0,"text":""})"},
      {"target not running", [](Json&) {}, {"text-field-context", "com.example.absent"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json scenario = desktopScenario();
    row.change(scenario);
    // A new directory for each row keeps files of an earlier run out of this one.
    ScenarioDirectory directory;
    ProgramResult result = run(scenario, row.arguments, directory);
    EXPECT_EQ(result.standardOutput, row.output.empty() ? "" : row.output + "\n");
    // The expected status is derived from the expected output, so a row cannot ask for a context
    // together with a failure.
    EXPECT_EQ(result.status, row.output.empty() ? 1 : 0);
    EXPECT_EQ(result.standardError, "");
  }
}

// Activation is silent and exits with 0 whether or not it did something, so only the journal can
// tell the rows apart. An application that is already in front gets no activation request, and a
// terminated one is treated like one that is not running.
TEST(OneShotTests, ActivateBringsARunningApplicationToTheFront) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::string bundleId;
    std::vector<std::string> activations;  // the journal's activation lines
  };
  const std::vector<Row> rows = {
      {"behind", [](Json&) {}, "com.example.mail", {R"({"event":"activate","pid":502,"activated":true})"}},
      {"already frontmost", [](Json&) {}, "com.example.notes", {}},
      {"not running", [](Json&) {}, "com.example.absent", {}},
      {"terminated", [](Json& s) { s["desktop"]["applications"][1]["terminated"] = true; },
       "com.example.mail", {}},
      {"empty bundle id", [](Json&) {}, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json scenario = desktopScenario();
    row.change(scenario);
    ScenarioDirectory directory;
    ProgramResult result = run(scenario, {"activate", row.bundleId}, directory);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(directory.journalLines("activate"), row.activations);
  }
}

// An empty id and a missing id differ: the first prints an empty line, the second nothing.
TEST(OneShotTests, FrontmostBundleIdNamesTheFrontmostApplication) {
  struct Row {
    const char* name;
    Json frontmostApplication;  // the desktop entry at pid 501
    std::string output;
  };
  const std::vector<Row> rows = {
      {"with a bundle id", Json::parse(R"({"bundleIdentifier": "com.example.notes", "pid": 501})"),
       "com.example.notes\n"},
      {"with an empty bundle id", Json::parse(R"({"bundleIdentifier": "", "pid": 501})"), "\n"},
      {"without a bundle id", Json::parse(R"({"pid": 501})"), ""},
      {"not a running application", Json::parse(R"({"pid": 777})"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json scenario = desktopScenario();
    // The focused application stays pid 501 on the accessibility side. With the desktop entry
    // replaced by pid 777, the focused pid no longer belongs to a running application, and no id
    // can be named.
    scenario["desktop"]["applications"][0] = row.frontmostApplication;
    ScenarioDirectory directory;
    ProgramResult result = run(scenario, {"frontmost-bundle-id"}, directory);
    EXPECT_EQ(result.standardOutput, row.output);
    EXPECT_EQ(result.status, 0);
  }
}

// A scenario file that is not a small JSON document of bounded depth is a broken test: the monitor
// says so and fails, and is never killed by a signal (a deep tree once overflowed the stack).
TEST(OneShotTests, ADeepOrUnreadableScenarioFileEndsWithTheScenarioMessage) {
  ScenarioDirectory directory;
  std::string tree;
  // Each level opens an object and an array, so 100000 levels nest 200000 deep, far over the limit
  // of 512. The second loop closes them in matching order, which leaves depth as the only thing
  // wrong with the document.
  for (int level = 0; level < 100000; ++level) tree += R"({"role": "AXGroup", "children": [)";
  for (int level = 0; level < 100000; ++level) tree += "]}";
  // Written as it stands: the scenario writer of the tests would parse it.
  const std::string deep = (directory.path() / "deep.json").string();
  platform::writeFile(deep, R"({"accessibility": {"trusted": true, "applications": [{"pid": 501, "windows": [)" +
                                tree + "]}]}}");
  // Opening a FIFO for reading normally blocks until a writer appears, so the file's kind has to
  // be checked before it is read; otherwise this row would hang rather than fail.
  const std::string fifo = (directory.path() / "scenario.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string path;
    std::string reason;
  };
  for (const Row& row : {Row{deep, "nests arrays or objects more than 512 levels deep"},
                         Row{fifo, "cannot be read (The file \"" + fifo + "\" is not a regular file.)"}}) {
    SCOPED_TRACE(row.reason);
    // Runs the program directly, because the shared helper takes scenario text and writes the file
    // itself, while these rows need a given path.
    const ProgramResult result = platform::testing::runProgram(
        sablewick::testing::kHotkeyMonitor, {"text-field-context"}, {{"SABLEWICK_SCENARIO", row.path}});
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "scenario file " + row.path + ": " + row.reason + "\n");
    // Status 1 is also what a missing context gives; the message on standard error is what sets
    // this failure apart.
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(result.endedBySignal);
  }
}

}  // namespace
