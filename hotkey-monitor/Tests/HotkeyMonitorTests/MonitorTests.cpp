/*
 * Plays timed modifier-key and frontmost-application events to the running monitor and compares
 * the "start" and "stop" lines it prints. Each test builds its events, embeds them in a scenario
 * and names how many lines to wait for before the monitor is ended by a signal. The monitor does
 * not end by itself here, so that count has to match the events.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "HotkeyMonitorProcess.h"

namespace {

using Json = nlohmann::json;
using platform::testing::Program;
using platform::testing::ProgramResult;
using platform::testing::ScenarioDirectory;

// Each constant is a single bit, at the place macOS gives that modifier in its event flags, so a
// chord is written by joining them with |.
constexpr int kShift = 0x20000;
constexpr int kControl = 0x40000;
constexpr int kOption = 0x80000;
constexpr int kCommand = 0x100000;
constexpr int kFunction = 0x800000;

// Three applications, the first frontmost, the others without a usable bundle id.
std::string monitorScenario(const Json& events) {
  Json scenario = Json::parse(R"({"simulatedTime": true,
    "accessibility": {"focusedApplication": 501},
    "desktop": {"applications": [{"bundleIdentifier": "com.example.notes", "pid": 501},
                                 {"pid": 502}, {"bundleIdentifier": "", "pid": 503}]}})");
  scenario["desktop"]["events"] = events;
  return scenario.dump();
}

// The value is the full set of modifiers down at that moment, not a change: 0 means that all are
// released.
Json flags(double at, int value, bool local = false) {
  return {{"at", at}, {"flags", value}, {"local", local}};
}

// The pid is a Json value so that nullptr can stand for no frontmost application.
Json frontmost(double at, Json pid) { return {{"at", at}, {"frontmost", pid}}; }

// Runs the monitor until it has printed `lines` lines, then ends it with SIGTERM.
ProgramResult monitorUntilTerminated(const std::vector<std::string>& arguments,
                                     const std::string& scenario, std::size_t lines) {
  ScenarioDirectory directory;
  Program program(sablewick::testing::kHotkeyMonitor, arguments,
                  {{"SABLEWICK_SCENARIO", directory.writeScenario(scenario)}});
  // Reading comes before the signal, since a SIGTERM sent at once could end the monitor before it
  // has handled the events.
  program.readOutputLines(lines);
  program.signal(SIGTERM);
  return program.finish();
}

TEST(MonitorTests, ReportsTheChordOnceWhenHeldAndOnceWhenReleased) {
  // The last press proves that nothing else was printed before SIGTERM came.
  const Json events = {flags(0.1, kControl),          flags(0.2, kControl | kOption),
                       flags(0.3, kControl | kOption | kShift), flags(0.4, kControl | kOption),
                       flags(0.5, kControl),          flags(0.6, kControl),
                       flags(0.7, kControl | kOption)};
  ProgramResult result =
      monitorUntilTerminated({"monitor", "control", "option"}, monitorScenario(events), 3);
  EXPECT_EQ(result.standardOutput,
            "start com.example.notes\nstop\nstart com.example.notes\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.status, 0);
}

// No arguments at all means monitoring the function key. The id is looked up anew at each start:
// the application without an id (502), the one with an empty id (503) and no frontmost application
// give a bare "start". The last event shows that a local one counts too.
TEST(MonitorTests, DefaultFunctionChordAllowsExtraModifiersAndNamesTheFrontmostApplication) {
  // The low bits tell left from right keys and do not count.
  const Json events = {flags(0.1, kCommand),   flags(0.2, kFunction | kCommand | 0x108),
                       flags(0.3, kCommand),   frontmost(0.35, 502),
                       flags(0.4, kFunction),  flags(0.5, 0),
                       frontmost(0.55, 503),   flags(0.6, kFunction),
                       flags(0.7, 0),          frontmost(0.75, nullptr),
                       flags(0.8, kFunction, true)};
  ProgramResult result = monitorUntilTerminated({}, monitorScenario(events), 7);
  EXPECT_EQ(result.standardOutput, "start com.example.notes\nstop\nstart\nstop\nstart\nstop\n"
                                   "start\n");
  EXPECT_EQ(result.status, 0);
}

// "monitor" without key words also falls back to the function key. Termination adds no closing
// "stop", so a reader of the output must take its end as the end of the chord.
TEST(MonitorTests, SigtermWhileTheChordIsHeldEndsWithoutStop) {
  const Json events = {flags(0.1, kFunction)};
  ProgramResult result = monitorUntilTerminated({"monitor"}, monitorScenario(events), 1);
  EXPECT_EQ(result.standardOutput, "start com.example.notes\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(result.status, 0);
}

// Shift alone at 0.1 must not start anything; the second "shift" word adds nothing to the chord.
TEST(MonitorTests, RepeatedKeyWordsCombineToOneChord) {
  const Json events = {flags(0.1, kShift), flags(0.2, kShift | kCommand)};
  ProgramResult result = monitorUntilTerminated({"monitor", "shift", "command", "shift"},
                                                monitorScenario(events), 1);
  EXPECT_EQ(result.standardOutput, "start com.example.notes\n");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
