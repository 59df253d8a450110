/*
 * Turns the scenario environment variable into a path, without checking that the file exists.
 */
#include "Foundation/ScenarioFile.h"

#include "Foundation/Environment.h"

namespace platform {

std::optional<std::filesystem::path> scenarioFilePath() {
  std::optional<std::string> value = environmentValue(kScenarioEnvironmentVariable);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace platform
