// ScenarioDirectory is the working folder of a test that runs a program on a simulated machine:
// it writes the scenario file (Foundation/Scenario.h) with a journal beside it, and reads back the
// journal lines the program's simulated machine wrote. The folder goes when the object does.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

class ScenarioDirectory {
 public:
  ScenarioDirectory();
  ~ScenarioDirectory();
  ScenarioDirectory(const ScenarioDirectory&) = delete;
  ScenarioDirectory& operator=(const ScenarioDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `json` (an object) as the scenario file with "journal" set to journalPath(), clears
  // the journal, and returns the scenario file's path for SABLEWICK_SCENARIO.
  std::string writeScenario(std::string_view json);
  std::filesystem::path journalPath() const { return path_ / "journal.jsonl"; }
  // The journal's lines in order, each one JSON object; with `event`, only the lines of that
  // event ("pasteboard", "keyboard", ...).
  std::vector<std::string> journalLines(std::string_view event = {}) const;

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
