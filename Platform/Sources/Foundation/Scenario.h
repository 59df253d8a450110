// Scenario reads the scenario file (ScenarioFile.h) once and hands each simulated part of the
// machine its own top-level member ("desktop", "accessibility", ...), which the part reads on
// first use; without the file the machine is empty. docs/scenario-file.md lists the members and
// their formats.
//
// The optional top-level member "journal" names a file to which the simulated parts append one
// JSON line per effect a test wants to see from outside the process (a pasteboard change, a posted
// keystroke, a pressed button), since the simulated machine ends with the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::Scenario {

// The JSON text of the top-level member `key`, or nothing without a scenario file or member. The
// file is read once, on the first call. A scenario file that cannot be read or is not a JSON
// object is a broken test, not a state of the machine: the process ends with a message on
// standard error.
std::optional<std::string> section(std::string_view key);

// Calls `load` with the JSON text of member `key` when there is one; this is how a simulated part
// configures itself on first use. A load that throws platform::Error means the scenario does not
// follow the part's format, a broken test: the process ends with the error's description on
// standard error.
void loadSection(std::string_view key, const std::function<void(std::string_view json)>& load);

// Appends `line` and a line feed to the journal in one write, when the scenario names a journal.
void record(std::string_view line);

}  // namespace platform::Scenario
