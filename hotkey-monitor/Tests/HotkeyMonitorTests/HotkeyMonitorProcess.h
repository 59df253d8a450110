// Runs the built sablewick-hotkey-monitor on a simulated machine for the process tests.
#pragma once

#include <string>
#include <vector>

#include "ScenarioTestSupport/Program.h"
#include "ScenarioTestSupport/ScenarioDirectory.h"

namespace sablewick::testing {

inline const std::string kHotkeyMonitor = SABLEWICK_HOTKEY_MONITOR;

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
