/*
 * Loads the scenario file into one immutable Contents object and answers lookups from it.
 * section() and record() both go through contents(), whose first call runs read(); loadSection()
 * builds on section(). A malformed file or member ends the process through endWithMessage(), so
 * callers see only present or absent members.
 */
#include "Foundation/Scenario.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/PosixIO.h"
#include "Foundation/ScenarioFile.h"

namespace platform::Scenario {

namespace {

struct Contents {
  // Maps each top-level key to its value as JSON text; std::less<> lets find() take a string_view
  // without building a string.
  std::map<std::string, std::string, std::less<>> sections;
  std::optional<std::string> journalPath;
};

// A scenario file is small; anything larger is not one (a link to /dev/zero, say).
constexpr std::size_t kMaxScenarioBytes = 64 * 1024 * 1024;

// A broken scenario is a broken test: the process ends with a failure status (never a signal,
// so the test sees the message and not a crash).
[[noreturn]] void endWithMessage(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
  // Skips static destructors and exit handlers, as this can run while the static in contents() is
  // still being initialised.
  std::_Exit(EXIT_FAILURE);
}

[[noreturn]] void brokenScenario(const std::string& path, const std::string& reason) {
  endWithMessage("scenario file " + path + ": " + reason + "\n");
}

Contents read() {
  Contents contents;
  std::optional<std::filesystem::path> file = scenarioFilePath();
  if (!file) return contents;
  const std::string path = file->string();
  Data text;
  try {
    text = Data::contentsOfRegularFile(*file, kMaxScenarioBytes);
  } catch (const Error& error) {
    brokenScenario(path, "cannot be read (" + error.errorDescription() + ")");
  }
  // Checked on the raw text first, because later steps such as dump() recurse once per level.
  if (!jsonNestsWithin(text.view())) {
    brokenScenario(path, "nests arrays or objects more than " +
                             std::to_string(kJSONMaxNestingDepth) + " levels deep");
  }
  // With exceptions off, malformed JSON yields a discarded value, which also fails the is_object()
  // test below.
  nlohmann::json document = nlohmann::json::parse(text.view(), nullptr, false);
  if (!document.is_object()) brokenScenario(path, "is not a JSON object");
  // Values are serialised again, so { "b" : 1 } is handed out as {"b":1}. "journal" gets an entry
  // here too.
  for (const auto& [key, value] : document.items()) contents.sections.emplace(key, value.dump());
  if (auto journal = document.find("journal"); journal != document.end()) {
    if (!journal->is_string()) brokenScenario(path, "\"journal\" is not a path");
    contents.journalPath = journal->get<std::string>();
  }
  return contents;
}

const Contents& contents() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one read.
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
  // Only Error is turned into a message; other exceptions pass to the caller.
  try {
    load(*json);
  } catch (const Error& error) {
    endWithMessage("scenario member \"" + std::string(key) + "\": " + error.errorDescription() + "\n");
  }
}

void record(std::string_view line) {
  const Contents& scenario = contents();
  if (!scenario.journalPath) return;
  static std::mutex journalMutex;
  std::lock_guard lock(journalMutex);
  // O_APPEND places each write at the current end of the file, so existing lines are kept; the
  // mode counts only when the file is created.
  int descriptor = ::open(scenario.journalPath->c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  std::string text(line);
  text.push_back('\n');
  detail::writeAll(descriptor, text.data(), text.size());
  ::close(descriptor);
}

}  // namespace platform::Scenario
