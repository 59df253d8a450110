#include "Shared/Download/FileDownloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/Task.h"
#include "Concurrency/VirtualClock.h"
#include "Foundation/Data.h"
#include "Foundation/Environment.h"
#include "Foundation/FileManager.h"
#include "LoopbackHub.h"
#include "Logging/LogCapture.h"
#include "Networking/URLSession.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/HFClient.h"
#include "Shared/Download/RetryPolicy.h"
#include "TemporaryDirectory.h"

namespace {

using namespace std::chrono_literals;
using platform::URL;
using sonarelle::DownloadConfig;
using sonarelle::DownloadError;
using sonarelle::testing::LoopbackHub;
namespace FileDownloader = sonarelle::FileDownloader;
namespace fs = std::filesystem;

// The shared hub session takes its proxies from the environment once; these tests talk to
// loopback only, whatever the machine's settings.
const bool kProxiesCleared = [] {
  platform::unsetEnvironmentValue("https_proxy");
  platform::unsetEnvironmentValue("http_proxy");
  return true;
}();

const std::string kRepo = "o/n";

std::string readFile(const fs::path& path) {
  return std::string(platform::Data::contentsOf(path).view());
}

// Whether the file at `path` holds exactly `expected`; a mismatch is described briefly.
::testing::AssertionResult holds(const fs::path& path, const std::string& expected) {
  std::string actual = readFile(path);
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, "
                                       << expected.size() << " expected, first difference at "
                                       << at;
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Bytes that differ from position to position, so a misplaced piece shows.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Waits, in real time, until `ready` holds; gives up after a generous while.
template <class Ready>
bool eventually(Ready ready) {
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// A hub over a temporary tree, a virtual process clock for the back-off and the stall
// watchdog, and a download run on a task of its own.
class FileDownloaderTests : public ::testing::Test {
 protected:
  FileDownloaderTests() {
    sonarelle::AppLogger::setMirrorsToConsole(false);
    fs::create_directories(local);
  }
  ~FileDownloaderTests() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  // Puts `content` on the hub as `file` and returns its download request.
  platform::URLRequest publish(const std::string& file, const std::string& content) {
    writeFile(tree / kRepo / file, content);
    return platform::URLRequest(*URL::fromString(hub.baseURL() + resolvePath(file)), 1800);
  }
  static std::string resolvePath(const std::string& file) {
    return LoopbackHub::resolvePath(kRepo, "main", file);
  }

  // The partial file of a download into `name` and its validator file.
  fs::path partial(const std::string& name) const { return local / (name + ".partial"); }
  fs::path validator(const std::string& name) const { return partial(name).string() + ".etag"; }

  // The validator the hub sends for `file` now.
  std::string etagOf(const std::string& file) {
    platform::HTTPURLResponse head = headOf(file);
    return *head.value("ETag");
  }
  platform::HTTPURLResponse headOf(const std::string& file) {
    auto session = platform::URLSession::make(platform::URLSessionConfiguration::default_());
    auto [body, response] = session->data(
        platform::URLRequest(*URL::fromString(hub.baseURL() + resolvePath(file))));
    return response;
  }

  // Starts download() on a task; wait() lets the clock run the back-off until it ends.
  void start(const platform::URLRequest& request, const std::string& name,
             std::int64_t expectedSize, int maxAttempts = 4,
             DownloadConfig config = DownloadConfig::default_()) {
    task = platform::Task([=, this] {
      try {
        result = FileDownloader::download(
            request, name, expectedSize, URL::fileURL(partial(name)),
            [this](std::int64_t written, std::int64_t expected) {
              std::lock_guard lock(mutex);
              progress.emplace_back(written, expected);
            },
            maxAttempts, 1.0, config);
      } catch (...) {
        error = std::current_exception();
      }
      finished = true;
    });
  }
  // Advances the clock a minute whenever the download sleeps, so keep stall windows longer.
  void wait() {
    while (!finished) {
      if (clock->sleeperCount() > 0) {
        clock->advance(1min);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    task.value();
  }
  void download(const platform::URLRequest& request, const std::string& name,
                std::int64_t expectedSize, int maxAttempts = 4) {
    start(request, name, expectedSize, maxAttempts);
    wait();
  }

  std::optional<DownloadError> downloadError() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const DownloadError& thrown) {
      return thrown;
    } catch (...) {
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> progressSoFar() {
    std::lock_guard lock(mutex);
    return progress;
  }
  std::vector<std::string> messages(platform::OSLogType type) const {
    std::vector<std::string> lines;
    for (const platform::LogRecord& record : capture.records()) {
      if (record.category == "DownloadUtils" && record.type == type) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  platform::testing::TemporaryDirectory directory;
  const fs::path tree = directory / "hub";
  const fs::path local = directory / "local";
  LoopbackHub hub{tree};
  platform::LogCapture capture;
  std::shared_ptr<platform::VirtualClock> clock = std::make_shared<platform::VirtualClock>();
  platform::Clock::ProcessDefaultOverride override{clock};

  platform::Task task;
  std::atomic<bool> finished{false};
  std::optional<URL> result;
  std::exception_ptr error;
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

TEST_F(FileDownloaderTests, ResumesWithRangeAndIfRangeAndAppendsThePartialAnswer) {
  const std::string content = pattern(1000);
  platform::URLRequest request = publish("model.bin", content);
  writeFile(partial("model.bin"), content.substr(0, 400));
  writeFile(validator("model.bin"), etagOf("model.bin") + "\n");

  download(request, "model.bin", 1000);
  ASSERT_EQ(result, URL::fileURL(partial("model.bin")));
  EXPECT_TRUE(holds(partial("model.bin"), content));
  EXPECT_FALSE(fs::exists(validator("model.bin")));

  std::vector<LoopbackHub::Request> asked = hub.requests(resolvePath("model.bin"));
  ASSERT_EQ(asked.size(), 2u);  // the test's own look at the ETag, then the download
  EXPECT_EQ(asked[1].headers["range"], "bytes=400-");
  EXPECT_EQ(asked[1].headers["if-range"], etagOf("model.bin"));
  std::vector<std::pair<std::int64_t, std::int64_t>> reports = progressSoFar();
  ASSERT_FALSE(reports.empty());
  EXPECT_GT(reports.front().first, 400);
  EXPECT_EQ(reports.front().second, 1000);  // from Content-Range "bytes 400-999/1000"
  EXPECT_EQ(reports.back(), (std::pair<std::int64_t, std::int64_t>(1000, 1000)));
  EXPECT_EQ(messages(platform::OSLogType::info),
            (std::vector<std::string>{"Resuming model.bin from byte 400 (attempt 1)"}));
}

TEST_F(FileDownloaderTests, AFullAnswerToAResumeRewritesTheFileAndTheValidator) {
  const std::string content = pattern(300000);
  platform::URLRequest request = publish("model.bin", content);
  writeFile(partial("model.bin"), std::string(400, 'X'));
  writeFile(validator("model.bin"), "\"an-old-etag\"");
  // The answer breaks off after its response, so the files it leaves can be read.
  hub.dropAfter(resolvePath("model.bin"), 100000);

  download(request, "model.bin", 300000, 1);
  ASSERT_TRUE(error);
  std::string left = readFile(partial("model.bin"));
  EXPECT_GE(left.size(), 1u);
  EXPECT_EQ(left, content.substr(0, left.size()));
  EXPECT_EQ(readFile(validator("model.bin")), etagOf("model.bin"));
  EXPECT_EQ(progressSoFar().front().second, 300000);  // a 200's total is its length

  // The next attempt resumes from what the broken one left.
  finished = false;
  download(request, "model.bin", 300000, 1);
  EXPECT_TRUE(holds(partial("model.bin"), content));
  EXPECT_EQ(hub.requests(resolvePath("model.bin")).back().headers["range"],
            "bytes=" + std::to_string(left.size()) + "-");
}

TEST_F(FileDownloaderTests, APartialFileThatIsCompleteAlreadyNeedsNoRequest) {
  const std::string content = pattern(1000);
  platform::URLRequest request = publish("done.bin", content);
  writeFile(partial("done.bin"), content);
  writeFile(validator("done.bin"), "\"whatever\"");

  download(request, "done.bin", 1000);
  EXPECT_EQ(result, URL::fileURL(partial("done.bin")));
  EXPECT_TRUE(hub.requests(resolvePath("done.bin")).empty());
  EXPECT_FALSE(fs::exists(validator("done.bin")));
}

TEST_F(FileDownloaderTests, PartialFilesThatCannotBeResumedAreDownloadedAfreshAtOnce) {
  struct Case {
    const char* name;
    size_t partialSize;
    std::optional<std::string> validator;
  };
  const std::vector<Case> cases = {
      {"larger than published", 1200, std::string("\"v\"")},
      {"no validator", 400, std::nullopt},
      {"empty validator", 400, std::string(" \n")},
      {"validator with a line break inside", 400, std::string("\"v\"\r\nX-Injected: 1")},
  };
  const std::string content = pattern(1000);
  for (size_t index = 0; index < cases.size(); ++index) {
    const Case& row = cases[index];
    SCOPED_TRACE(row.name);
    std::string name = "case" + std::to_string(index) + ".bin";
    platform::URLRequest request = publish(name, content);
    writeFile(partial(name), std::string(row.partialSize, 'X'));
    if (row.validator) writeFile(validator(name), *row.validator);
    finished = false;
    download(request, name, 1000);
    EXPECT_TRUE(holds(partial(name), content));
    std::vector<LoopbackHub::Request> asked = hub.requests(resolvePath(name));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].headers.count("range"));
    EXPECT_FALSE(asked[0].headers.count("if-range"));
  }
}

TEST_F(FileDownloaderTests, RangesTheServerRefusesOrMisplacesStartAgainFromZero) {
  const std::string content = pattern(300);
  platform::URLRequest request = publish("short.bin", content);
  writeFile(partial("short.bin"), std::string(400, 'X'));
  writeFile(validator("short.bin"), etagOf("short.bin"));
  download(request, "short.bin", -1);  // the published size is unknown, so 400 bytes resume
  EXPECT_TRUE(holds(partial("short.bin"), content));
  std::vector<LoopbackHub::Request> asked = hub.requests(resolvePath("short.bin"));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].headers["range"], "bytes=400-");  // answered 416
  EXPECT_FALSE(asked[2].headers.count("range"));

  // A 206 that does not start where the partial file ends is never appended, even when no
  // published size would catch the damage.
  const std::string other = pattern(1000);
  platform::URLRequest otherRequest = publish("moved.bin", other);
  writeFile(partial("moved.bin"), other.substr(0, 400));
  writeFile(validator("moved.bin"), etagOf("moved.bin"));
  hub.injectReply(resolvePath("moved.bin"),
                  {206, {{"Content-Range", "bytes 0-999/1000"}}, other,
                   "application/octet-stream"});
  finished = false;
  download(otherRequest, "moved.bin", -1);
  EXPECT_TRUE(holds(partial("moved.bin"), other));
  EXPECT_FALSE(hub.requests(resolvePath("moved.bin")).back().headers.count("range"));
}

TEST_F(FileDownloaderTests, ErrorPagesAreRefusedAndOnlyPassingFailuresRetried) {
  const std::string content = pattern(1000);
  platform::URLRequest request = publish("page.bin", content);
  hub.injectReply(resolvePath("page.bin"),
                  {200, {}, "<p>sign in</p>", "Text/HTML; charset=utf-8"});
  download(request, "page.bin", 1000, 1);
  ASSERT_TRUE(downloadError());
  EXPECT_EQ(downloadError()->errorDescription(),
            "Downloaded artifact for page.bin is invalid (server returned Content-Type: "
            "text/html; charset=utf-8); refusing to cache it.");
  EXPECT_FALSE(fs::exists(partial("page.bin")));

  writeFile(partial("gone.bin"), std::string(10, 'X'));
  writeFile(validator("gone.bin"), "\"v\"");
  platform::URLRequest missing(*URL::fromString(hub.baseURL() + resolvePath("gone.bin")));
  finished = false;
  download(missing, "gone.bin", 1000, 4);
  ASSERT_TRUE(downloadError());
  EXPECT_EQ(downloadError()->kind(), DownloadError::Kind::downloadFailed);
  EXPECT_EQ(downloadError()->underlyingError()->code(), 404);
  EXPECT_EQ(hub.requests(resolvePath("gone.bin")).size(), 1u);
  EXPECT_TRUE(fs::exists(partial("gone.bin")));

  hub.injectReply(resolvePath("page.bin"), {503, {{"Retry-After", "7"}}, "busy"});
  hub.injectReply(resolvePath("page.bin"), {500, {}, "oops"});
  finished = false;
  download(request, "page.bin", 1000, 4);
  EXPECT_TRUE(holds(partial("page.bin"), content));
  std::vector<std::string> retries = messages(platform::OSLogType::error);
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0],
            "Download attempt 1 for page.bin failed: Hugging Face rate limit encountered: Rate "
            "limited while downloading page.bin (HTTP 503). Retrying in 7.0s (server "
            "Retry-After).");
  EXPECT_EQ(retries[1],
            "Download attempt 2 for page.bin failed: Failed to download page.bin: The operation "
            "couldn\u2019t be completed. (HTTP error 500.). Retrying in 2.0s.");
}

TEST_F(FileDownloaderTests, AStalledTransferIsCancelledAndTheNextAttemptResumes) {
  const std::string content = pattern(64 * 1024);
  platform::URLRequest request = publish("slow.bin", content);
  hub.trickle(resolvePath("slow.bin"), 256, 20ms);
  start(request, "slow.bin", 64 * 1024, 4, {1800, 1 << 20, 0.2, 4});

  ASSERT_TRUE(eventually([&] { return !progressSoFar().empty(); }));
  clock->advance(200ms);  // one stall window
  ASSERT_TRUE(eventually([&] { return clock->sleeperCount() == 1; }));
  EXPECT_EQ(messages(platform::OSLogType::error).front(),
            "Download of slow.bin stalled (<1048576 bytes in 0s); cancelling for retry.");
  std::int64_t kept = static_cast<std::int64_t>(fs::file_size(partial("slow.bin")));
  EXPECT_GT(kept, 0);
  // Exactly the back-off: the next attempt's own stall window must not pass as well.
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  task.value();

  EXPECT_TRUE(holds(partial("slow.bin"), content));
  std::vector<LoopbackHub::Request> asked = hub.requests(resolvePath("slow.bin"));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].headers["range"], "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(messages(platform::OSLogType::error)[1],
            "Download attempt 1 for slow.bin failed: Download of slow.bin stalled (no meaningful "
            "progress for 0s); cancelled for retry.. Retrying in 1.0s.");
}

TEST_F(FileDownloaderTests, WithoutAStallLimitATricklingTransferRunsToItsEnd) {
  const std::string content = pattern(2048);
  platform::URLRequest request = publish("trickle.bin", content);
  hub.trickle(resolvePath("trickle.bin"), 512, 10ms);
  start(request, "trickle.bin", 2048, 1, {1800, 0, 0.2, 4});
  ASSERT_TRUE(eventually([&] { return !progressSoFar().empty(); }));
  clock->advance(1h);
  wait();
  EXPECT_TRUE(holds(partial("trickle.bin"), content));
}

TEST_F(FileDownloaderTests, ADownloadCancelledBeforeItStartsSendsNothing) {
  platform::URLRequest request = publish("never.bin", pattern(100));
  std::exception_ptr thrown;
  platform::Task cancelled([&] {
    while (!platform::Task::isCurrentCancelled()) std::this_thread::sleep_for(1ms);
    try {
      FileDownloader::download(request, "never.bin", 100, URL::fileURL(partial("never.bin")),
                               nullptr, 4, 1.0, DownloadConfig::default_());
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  cancelled.cancel();
  cancelled.value();
  try {
    std::rethrow_exception(thrown);
  } catch (const platform::CancellationError&) {
  } catch (...) {
    ADD_FAILURE() << "not a task cancellation";
  }
  EXPECT_TRUE(hub.requests(resolvePath("never.bin")).empty());
}

TEST_F(FileDownloaderTests, OfflineModeRefusesBothEntryPoints) {
  platform::URLRequest request = publish("any.bin", pattern(10));
  sonarelle::HFClient::setOfflineMode(true);
  download(request, "any.bin", 10);
  ASSERT_TRUE(downloadError());
  EXPECT_EQ(downloadError()->errorDescription(),
            "Sonarelle offline mode: download(any.bin) blocked");
  try {
    FileDownloader::fetchData(request.url(), "vocab.json", 4, 1.0);
    ADD_FAILURE() << "fetched while offline";
  } catch (const DownloadError& fetchError) {
    EXPECT_EQ(fetchError.operation(), "fetchFile(vocab.json)");
  }
  sonarelle::HFClient::setOfflineMode(false);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FileDownloaderTests, FetchDataReturnsTheBodyAndRefusesEmptyOrHTMLAnswers) {
  platform::URLRequest request = publish("vocab.json", "{\"a\":1}");
  EXPECT_EQ(FileDownloader::fetchData(request.url(), "vocab.json", 1, 1.0).view(), "{\"a\":1}");

  struct Case {
    LoopbackHub::Reply reply;
    std::string description;
  };
  const std::vector<Case> cases = {
      {{200, {}, "", "application/json"},
       "Downloaded artifact for vocab.json is invalid (empty file); refusing to cache it."},
      {{200, {}, "\n<!DOCTYPE html><html>", "application/octet-stream"},
       "Downloaded artifact for vocab.json is invalid (response body begins with HTML markup); "
       "refusing to cache it."},
      {{403, {}, "{}", "application/json"},
       "Failed to download vocab.json: The operation couldn\u2019t be completed. (HTTP error "
       "403.)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.description);
    hub.injectReply(request.url().path(), row.reply);
    try {
      FileDownloader::fetchData(request.url(), "vocab.json", 1, 1.0);
      ADD_FAILURE() << "accepted";
    } catch (const DownloadError& fetchError) {
      EXPECT_EQ(fetchError.errorDescription(), row.description);
    }
  }
}

}  // namespace
