// Runs the built sablewick-hotkey-monitor on a simulated machine for the process tests.
#pragma once

#include <string>
#include <vector>

#include "ScenarioTestSupport/Program.h"
#include "ScenarioTestSupport/ScenarioDirectory.h"

namespace sablewick::testing {

inline const std::string kHotkeyMonitor = SABLEWICK_HOTKEY_MONITOR;

// The notes application (pid 501) is frontmost, its field "field" holds "abc" with the caret at
// the end and it pastes like a text field. The mail application (pid 502) runs behind it with an
// empty field of its own. The user's clipboard holds two items.
inline constexpr const char* kNotesAndMailScenario = R"({
  "simulatedTime": true,
  "accessibility": {
    "trusted": true,
    "focusedApplication": 501,
    "applications": [
      {"pid": 501, "focusedElement": "field",
       "windows": [{"role": "AXWindow", "children": [
         {"id": "field", "role": "AXTextField", "value": "abc",
          "attributes": {"AXSelectedTextRange": {"location": 3, "length": 0}}}]}]},
      {"pid": 502, "focusedElement": "mailField",
       "windows": [{"role": "AXWindow", "children": [
         {"id": "mailField", "role": "AXTextArea", "value": "",
          "attributes": {"AXSelectedTextRange": {"location": 0, "length": 0}}}]}]}]},
  "desktop": {
    "applications": [
      {"bundleIdentifier": "com.example.notes", "pid": 501, "paste": "insert"},
      {"bundleIdentifier": "com.example.mail", "pid": 502, "paste": "insert"}],
    "pasteboard": [
      [{"type": "public.utf8-plain-text", "data": "first"}],
      [{"type": "public.html", "data": "<b>second</b>"},
       {"type": "public.promised", "data": null},
       {"type": "public.utf8-plain-text", "data": "second"}]]}})";

// Runs the monitor to its end with `arguments` on the machine `scenario` describes (no scenario
// file at all when it is empty), in simulated time.
inline platform::testing::ProgramResult runHotkeyMonitor(
    platform::testing::ScenarioDirectory& directory, const std::vector<std::string>& arguments,
    const std::string& scenario) {
  platform::testing::Program::Environment environment;
  if (!scenario.empty()) {
    environment.emplace_back("SABLEWICK_SCENARIO", directory.writeScenario(scenario));
  }
  return platform::testing::runProgram(kHotkeyMonitor, arguments, environment);
}

}  // namespace sablewick::testing
