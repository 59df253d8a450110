/*
 * Gives each object a fresh temporary folder, writes the scenario with the journal's path added,
 * and returns journal lines filtered by event. The destructor removes the folder and ignores
 * errors, since it must not throw.
 */
#include "ScenarioTestSupport/ScenarioDirectory.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace platform::testing {

ScenarioDirectory::ScenarioDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "scenario-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScenarioDirectory::~ScenarioDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScenarioDirectory::writeScenario(std::string_view json) {
  nlohmann::json document = nlohmann::json::parse(json);
  if (!document.is_object()) throw std::invalid_argument("a scenario is a JSON object");
  document["journal"] = journalPath().string();
  std::filesystem::remove(journalPath());
  const std::filesystem::path file = path_ / "scenario.json";
  // The temporary stream closes at the end of this statement, so the text is written before the
  // path is returned.
  std::ofstream(file) << document.dump();
  return file.string();
}

std::vector<std::string> ScenarioDirectory::journalLines(std::string_view event) const {
  std::vector<std::string> lines;
  std::ifstream journal(journalPath());
  for (std::string line; std::getline(journal, line);) {
    if (!event.empty() && nlohmann::json::parse(line).value("event", "") != event) continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace platform::testing
