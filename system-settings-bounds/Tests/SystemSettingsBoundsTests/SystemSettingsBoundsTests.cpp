/*
 * Runs the probe as a separate process and compares its entire standard output, its standard error
 * and its exit status. The helpers build entries shaped like the window server's; each list is
 * wrapped in a scenario file whose path reaches the program through SABLEWICK_SCENARIO. One test
 * walks a table of lists, the other feeds in a list nested far too deeply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Foundation/FileWriting.h"
#include "ScenarioTestSupport/Program.h"
#include "ScenarioTestSupport/ScenarioDirectory.h"

namespace {

using Json = nlohmann::json;

const std::string kProbe = SABLEWICK_SYSTEM_SETTINGS_BOUNDS;

// The layer and the bounds are taken as JSON values, not numbers, so that rows can pass a layer of
// 0.0 or a rectangle that lacks its height.
Json window(const std::string& owner, Json layer, Json bounds, bool onScreen = true) {
  return {{"kCGWindowOwnerName", owner},
          {"kCGWindowLayer", layer},
          {"kCGWindowBounds", bounds},
          {"kCGWindowIsOnscreen", onScreen}};
}

Json bounds(double x, double y, double width, double height) {
  return {{"X", x}, {"Y", y}, {"Width", width}, {"Height", height}};
}

TEST(SystemSettingsBoundsTests, PrintsOneSortedLineAndExitsWithZero) {
  struct Row {
    const char* name;
    std::optional<Json> windowList;  // none: no scenario file
    std::string line;
  };
  // Each value probes one side of the rounding: 100.4 gives 100, 50.5 gives 51, 800.5 gives 801
  // and 600.49 gives 600.
  const Json settings = window("System Settings", 0, bounds(100.4, 50.5, 800.5, 600.49));
  // In the negative row -100.5 becomes -101, as halves go away from zero, and -0.4 prints as 0
  // without a sign because the result is an integer. A null list and an absent scenario are
  // different cases: the first is reported as unavailable, the second as empty.
  const std::vector<Row> rows = {
      {"rounding halves away from zero", Json::array({settings}),
       R"({"found":true,"height":600,"width":801,"x":100,"y":51})"},
      {"negative origin", Json::array({window("System Settings", 0, bounds(-100.5, -0.4, 10, 10))}),
       R"({"found":true,"height":10,"width":10,"x":-101,"y":0})"},
      {"former name",
       Json::array({window("System Preferences", 0, bounds(1, 2, 3, 4))}),
       R"({"found":true,"height":4,"width":3,"x":1,"y":2})"},
      {"behind other windows, after a panel of its own",
       Json::array({window("Finder", 0, bounds(0, 0, 50, 50)),
                    window("System Settings", 3, bounds(5, 5, 20, 20)),
                    window("System Settings", 0, bounds(10, 20, 30, 40))}),
       R"({"found":true,"height":40,"width":30,"x":10,"y":20})"},
      {"zero width", Json::array({window("System Settings", 0, bounds(10, 20, 0, 40))}),
       R"({"found":false,"reason":"system-settings-window-not-found"})"},
      {"zero height, then a good one",
       Json::array({window("System Settings", 0, bounds(10, 20, 30, 0)),
                    window("System Settings", 0, bounds(1, 1, 2, 2))}),
       R"({"found":true,"height":2,"width":2,"x":1,"y":1})"},
      {"layer that is not an integer",
       Json::array({window("System Settings", 0.0, bounds(10, 20, 30, 40))}),
       R"({"found":false,"reason":"system-settings-window-not-found"})"},
      {"bounds that are no rectangle",
       Json::array({window("System Settings", 0, Json{{"X", 1}, {"Y", 2}, {"Width", 3}})}),
       R"({"found":false,"reason":"system-settings-window-not-found"})"},
      {"owner differing in case", Json::array({window("system settings", 0, bounds(1, 2, 3, 4))}),
       R"({"found":false,"reason":"system-settings-window-not-found"})"},
      {"not on screen",
       Json::array({window("System Settings", 0, bounds(1, 2, 3, 4), false),
                    window("Finder", 0, bounds(0, 0, 50, 50))}),
       R"({"found":false,"reason":"system-settings-window-not-found"})"},
      {"missing list", Json(nullptr), R"({"found":false,"reason":"window-list-unavailable"})"},
      {"list of something else", Json::array({settings, "window"}),
       R"({"found":false,"reason":"window-list-unavailable"})"},
      {"empty list", Json::array(), R"({"found":false,"reason":"window-list-empty"})"},
      {"no scenario", std::nullopt, R"({"found":false,"reason":"window-list-empty"})"},
  };
  platform::testing::ScenarioDirectory directory;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so a row without a list does not inherit the scenario path of the
    // row before it.
    platform::testing::Program::Environment environment;
    if (row.windowList) {
      Json scenario = {{"desktop", {{"windowList", *row.windowList}}}};
      environment.emplace_back("SABLEWICK_SCENARIO", directory.writeScenario(scenario.dump()));
    }
    // Passes arguments in every row to show that they change nothing in the output.
    platform::testing::ProgramResult result =
        platform::testing::runProgram(kProbe, {"ignored", "--arguments"}, environment);
    // An exact text comparison, which also pins the key order, the number format and the single
    // newline at the end.
    EXPECT_EQ(result.standardOutput, row.line + "\n");
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST(SystemSettingsBoundsTests, ADeepWindowListEndsWithTheScenarioMessageNotACrash) {
  platform::testing::ScenarioDirectory directory;
  // Written as it stands: the scenario writer of the tests would parse it.
  const std::string path = (directory.path() / "deep.json").string();
  // The brackets balance, so the nesting depth is all there is to refuse. At 100000 levels, a
  // reader that recursed once per level without a limit could exhaust its stack.
  platform::writeFile(path, R"({"desktop": {"windowList": )" + std::string(100000, '[') +
                                std::string(100000, ']') + "}}");
  platform::testing::ProgramResult result =
      platform::testing::runProgram(kProbe, {}, {{"SABLEWICK_SCENARIO", path}});
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError,
            "scenario file " + path + ": nests arrays or objects more than 512 levels deep\n");
  // Status 1 shows that the program ended by its own decision, in contrast to the 0 it returns for
  // a list it can read but not use.
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(result.endedBySignal);
}

}  // namespace
