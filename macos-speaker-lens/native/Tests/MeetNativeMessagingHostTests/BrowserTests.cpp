// A real browser as the client: a small extension of the test build connects to the host with
// chrome.runtime.connectNative, and its messages must reach the application's socket as lines
// while the application's replies reach the extension. Chromium runs headless, without network.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "SocketListener.h"
#include "StreamIO.h"
#include "TemporaryHome.h"
#include "TestExtension.h"

namespace sablewick::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same name is written out in kWorker, and it also forms the manifest's file name and "name"
// field. All of them must agree, or Chromium cannot find the host.
constexpr const char* kHostName = "co.orvane.sablewick.meet_test";

// Echoes every message from the host back to it, so a reply proves the browser received it.
constexpr const char* kWorker = R"(
const port = chrome.runtime.connectNative("co.orvane.sablewick.meet_test");
port.onMessage.addListener((message) => port.postMessage({echo: message}));
port.postMessage({hello: "from the extension", id: chrome.runtime.id});
port.postMessage([1, 2, 3]);
)";

// Returns the first candidate that may be executed, or an empty string, which makes the test skip.
std::string findChromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the file is completely written
  // before the browser is started.
  std::ofstream(path) << text;
}

// A file that cannot be opened gives an empty string, so this can be used in failure messages
// without a check.
std::string fileText(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Gives nothing if no line is read within 60 seconds. With false as the last argument, malformed
// JSON yields a discarded value instead of an exception, and the comparison in the test then
// fails.
std::optional<json> parsedLine(LineReader& lines) {
  std::optional<std::string> line = lines.readLine(std::chrono::seconds(60));
  if (!line) return std::nullopt;
  return json::parse(*line, nullptr, false);
}

TEST(BrowserTests, ExtensionTalksToTheApplicationThroughTheHost) {
  const std::string chromium = findChromium();
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it)";
  // A write to a closed connection must return an error instead of ending the test process.
  std::signal(SIGPIPE, SIG_IGN);

  TemporaryHome home;
  // Listening starts before the browser does, because the worker launches the host as soon as it
  // runs.
  SocketListener application(home.socketPath());
  const fs::path profile = fs::path(home.path()) / "profile";
  const fs::path extension = fs::path(home.path()) / "extension";
  // Chromium looks for user-level host manifests in this directory of the profile, which is why
  // the same profile is passed as --user-data-dir below.
  writeFile(profile / "NativeMessagingHosts" / (std::string(kHostName) + ".json"),
            json{{"name", kHostName},
                 {"description", "Test build of the Meet native messaging host"},
                 {"path", TESTING_HOST_PATH},
                 {"type", "stdio"},
                 {"allowed_origins", {kTestExtensionOrigin}}}
                .dump());
  // The key fixes the extension's id. Without it the id would depend on the load path and match
  // neither allowed_origins nor the id expected below.
  writeFile(extension / "manifest.json",
            json{{"manifest_version", 3},
                 {"name", "Native host test"},
                 {"version", "1.0"},
                 {"key", kTestExtensionKey},
                 {"permissions", {"nativeMessaging"}},
                 {"background", {{"service_worker", "worker.js"}}}}
                .dump());
  writeFile(extension / "worker.js", kWorker);

  ChildProcess::Options options;
  options.executable = chromium;
  options.arguments = {"--headless=new",
                       "--no-sandbox",
                       "--disable-gpu",
                       "--disable-quic",
                       "--no-first-run",
                       "--disable-background-networking",
                       "--disable-component-update",
                       "--disable-sync",
                       "--user-data-dir=" + profile.string(),
                       "--load-extension=" + extension.string(),
                       "--disable-extensions-except=" + extension.string(),
                       "about:blank"};
  // The host inherits this from the browser and derives its socket path from HOME, so it reaches
  // the listener above and not one belonging to the real home.
  options.environment = {{"HOME", home.path()}};
  options.standardErrorPath = home.path() + "/chromium-stderr";
  options.ownProcessGroup = true;
  ChildProcess browser(options);

  FileDescriptor connection;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Each round first asks, without waiting, whether the browser has ended, then waits up to 250 ms
  // for the host. An early exit is thus noticed quickly and skips the test, while a running
  // browser whose host has not connected after 60 seconds fails it.
  while (!connection.valid() && std::chrono::steady_clock::now() < deadline) {
    if (std::optional<int> status = browser.waitForExit(std::chrono::milliseconds(0))) {
      GTEST_SKIP() << "Chromium cannot start here (exit status " << *status << "):\n"
                   << fileText(options.standardErrorPath);
    }
    connection = application.accept(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(connection.valid()) << "the host never connected; Chromium said:\n"
                                  << fileText(options.standardErrorPath);

  LineReader lines(connection.get());
  // The lines must arrive in the order the worker posted them. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(parsedLine(lines),
            (json{{"hello", "from the extension"}, {"id", testing::kTestExtensionId}}));
  EXPECT_EQ(parsedLine(lines), json::parse("[1,2,3]"));

  // The line feed completes the message for the host. The echo then comes back as a line, so this
  // one exchange covers both directions.
  ASSERT_TRUE(writeAll(connection.get(), "{\"reply\":\"from the application\"}\n"));
  EXPECT_EQ(parsedLine(lines), json::parse(R"({"echo":{"reply":"from the application"}})"));

  browser.terminate();
}

}  // namespace
}  // namespace sablewick::testing
