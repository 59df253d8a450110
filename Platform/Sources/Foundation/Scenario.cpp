#include "Foundation/Scenario.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Foundation/Error.h"
#include "Foundation/PosixIO.h"
#include "Foundation/ScenarioFile.h"

namespace platform::Scenario {

namespace {

struct Contents {
  std::map<std::string, std::string, std::less<>> sections;
  std::optional<std::string> journalPath;
};

[[noreturn]] void brokenScenario(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "scenario file %s: %s\n", path.c_str(), reason.c_str());
  std::abort();
}

Contents read() {
  Contents contents;
  std::optional<std::filesystem::path> file = scenarioFilePath();
  if (!file) return contents;
  const std::string path = file->string();
  std::ifstream stream(*file, std::ios::binary);
  if (!stream) brokenScenario(path, "cannot be read");
  std::stringstream text;
  text << stream.rdbuf();
  nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  if (!document.is_object()) brokenScenario(path, "is not a JSON object");
  for (const auto& [key, value] : document.items()) contents.sections.emplace(key, value.dump());
  if (auto journal = document.find("journal"); journal != document.end()) {
    if (!journal->is_string()) brokenScenario(path, "\"journal\" is not a path");
    contents.journalPath = journal->get<std::string>();
  }
  return contents;
}

const Contents& contents() {
  static const Contents scenario = read();
  return scenario;
}

}  // namespace

std::optional<std::string> section(std::string_view key) {
  const Contents& scenario = contents();
  auto found = scenario.sections.find(key);
  if (found == scenario.sections.end()) return std::nullopt;
  return found->second;
}

void loadSection(std::string_view key, const std::function<void(std::string_view json)>& load) {
  std::optional<std::string> json = section(key);
  if (!json) return;
  try {
    load(*json);
  } catch (const Error& error) {
    std::fprintf(stderr, "scenario member \"%.*s\": %s\n", static_cast<int>(key.size()),
                 key.data(), error.errorDescription().c_str());
    std::abort();
  }
}

void record(std::string_view line) {
  const Contents& scenario = contents();
  if (!scenario.journalPath) return;
  static std::mutex journalMutex;
  std::lock_guard lock(journalMutex);
  int descriptor = ::open(scenario.journalPath->c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  std::string text(line);
  text.push_back('\n');
  detail::writeAll(descriptor, text.data(), text.size());
  ::close(descriptor);
}

}  // namespace platform::Scenario
