#include "Shared/Download/RetryPolicy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "Concurrency/Task.h"
#include "Concurrency/VirtualClock.h"
#include "Logging/LogCapture.h"
#include "Networking/URLLoadingError.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::VirtualClock;
using sonarelle::DownloadError;
namespace RetryPolicy = sonarelle::RetryPolicy;

std::exception_ptr httpFailure(long status, const char* domain = "HTTP") {
  return std::make_exception_ptr(
      DownloadError::downloadFailed("a.bin", std::make_shared<platform::Error>(domain, status)));
}

std::exception_ptr urlFailure(long code) {
  return std::make_exception_ptr(platform::urlLoadingError(code));
}

TEST(RetryPolicyTests, RetriesPassingFailuresOnly) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"timed out", urlFailure(platform::URLError::timedOut), true},
      {"cannot find host", urlFailure(platform::URLError::cannotFindHost), true},
      {"cannot connect", urlFailure(platform::URLError::cannotConnectToHost), true},
      {"connection lost", urlFailure(platform::URLError::networkConnectionLost), true},
      {"DNS lookup failed", urlFailure(platform::URLError::dnsLookupFailed), true},
      {"resource unavailable", urlFailure(platform::URLError::resourceUnavailable), true},
      {"offline", urlFailure(platform::URLError::notConnectedToInternet), true},
      {"TLS failed", urlFailure(platform::URLError::secureConnectionFailed), true},
      {"cancelled", urlFailure(platform::URLError::cancelled), false},
      {"bad server response", urlFailure(platform::URLError::badServerResponse), false},
      {"rate limited", std::make_exception_ptr(DownloadError::rateLimited(429, "m")), true},
      {"stalled", std::make_exception_ptr(DownloadError::stalled("a", 120)), true},
      {"invalid artifact", std::make_exception_ptr(DownloadError::invalidArtifact("a", "r")), true},
      {"HTTP 503", httpFailure(503), true},
      {"HTTP 500", httpFailure(500), true},
      {"HTTP 404", httpFailure(404), false},
      {"503 of another domain", httpFailure(503, "Other"), false},
      {"not found", std::make_exception_ptr(DownloadError::modelNotFound("a")), false},
      {"HTML", std::make_exception_ptr(DownloadError::htmlErrorResponse("a", "<")), false},
      {"offline mode", std::make_exception_ptr(DownloadError::networkDisabled("x")), false},
      {"missing", std::make_exception_ptr(DownloadError::modelMissing("x", {})), false},
      {"invalid response", std::make_exception_ptr(DownloadError::invalidResponse()), false},
      {"task cancelled", std::make_exception_ptr(platform::CancellationError()), false},
      {"other exception", std::make_exception_ptr(std::runtime_error("x")), false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RetryPolicy::isRetryable(row.error), row.retryable);
  }
}

TEST(RetryPolicyTests, CancellationIsFoundAtTheTopOrDownTheUnderlyingChain) {
  auto nested = std::make_shared<platform::Error>(
      "Outer", 1, "",
      std::make_shared<platform::Error>(
          "Middle", 2, "",
          std::make_shared<platform::Error>(platform::kCocoaErrorDomain,
                                            platform::CocoaError::userCancelled)));
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool cancellation;
  };
  const std::vector<Case> cases = {
      {"task cancelled", std::make_exception_ptr(platform::CancellationError()), true},
      {"URL cancelled", urlFailure(platform::URLError::cancelled), true},
      {"user cancelled two levels down", std::make_exception_ptr(*nested), true},
      {"timed out", urlFailure(platform::URLError::timedOut), false},
      {"other exception", std::make_exception_ptr(std::runtime_error("x")), false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RetryPolicy::isCancellation(row.error), row.cancellation);
  }
}

// Runs withRetry on a task over a virtual clock, failing with what `failures` gives for each
// attempt (nothing means success), and records the waits between attempts.
class RetryPolicyLoop : public ::testing::Test {
 protected:
  RetryPolicyLoop() { sonarelle::AppLogger::setMirrorsToConsole(false); }
  ~RetryPolicyLoop() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  void run(std::vector<std::exception_ptr> failures, int maxAttempts = 4) {
    platform::Task task([&, failures] {
      try {
        result = RetryPolicy::withRetry("a.bin", maxAttempts, 1.0, logger, [&](int attempt) {
          attempts.push_back(attempt);
          starts.push_back(clock->now());
          if (static_cast<size_t>(attempt) <= failures.size() && failures[attempt - 1]) {
            std::rethrow_exception(failures[attempt - 1]);
          }
          return attempt * 10;
        });
      } catch (...) {
        error = std::current_exception();
      }
      finished = true;
    });
    // Each wait in turn, until the loop ends.
    while (!finished) {
      if (clock->sleeperCount() == 0) {
        std::this_thread::yield();
        continue;
      }
      clock->advance(1h);
    }
    task.value();
  }

  std::vector<double> waits() const {
    std::vector<double> seconds;
    for (size_t i = 1; i < starts.size(); ++i) {
      seconds.push_back(std::chrono::duration<double>(starts[i] - starts[i - 1]).count());
    }
    return seconds;
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> messages;
    for (const platform::LogRecord& record : capture.records()) {
      if (record.category == "Retry") messages.push_back(record.message);
    }
    return messages;
  }

  platform::LogCapture capture;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Clock::ProcessDefaultOverride override{clock};
  sonarelle::AppLogger logger{"Retry"};
  std::vector<int> attempts;
  std::vector<Clock::Instant> starts;
  std::optional<int> result;
  std::exception_ptr error;
  std::atomic<bool> finished{false};
};

TEST_F(RetryPolicyLoop, BacksOffOneTwoFourSecondsAndThrowsTheLastFailureWithoutALogLine) {
  std::exception_ptr lost = urlFailure(platform::URLError::networkConnectionLost);
  run({lost, lost, lost, lost});
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(waits(), (std::vector<double>{1.0, 2.0, 4.0}));
  ASSERT_TRUE(error);
  EXPECT_TRUE(RetryPolicy::isRetryable(error));
  // The description's own full stop stays before the line's.
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "Download attempt 1 for a.bin failed: The network connection was lost.. Retrying "
                "in 1.0s.",
                "Download attempt 2 for a.bin failed: The network connection was lost.. Retrying "
                "in 2.0s.",
                "Download attempt 3 for a.bin failed: The network connection was lost.. Retrying "
                "in 4.0s."}));
}

TEST_F(RetryPolicyLoop, AServerHintCountsUpToThirtySecondsWhenLongerThanTheBackOff) {
  auto hinted = [](double seconds) {
    return std::make_exception_ptr(RetryPolicy::RetryAfterHint(
        DownloadError::rateLimited(429, "Rate limited while fetching x (HTTP 429)"), seconds));
  };
  run({hinted(10), hinted(2), hinted(120), nullptr});
  EXPECT_EQ(result, 40);
  EXPECT_EQ(waits(), (std::vector<double>{10.0, 2.0, 30.0}));
  std::vector<std::string> lines = warnings();
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix =
      "Hugging Face rate limit encountered: Rate limited while fetching x (HTTP 429). Retrying in ";
  EXPECT_EQ(lines[0], "Download attempt 1 for a.bin failed: " + prefix +
                          "10.0s (server Retry-After).");
  EXPECT_EQ(lines[1], "Download attempt 2 for a.bin failed: " + prefix + "2.0s.");
  EXPECT_EQ(lines[2], "Download attempt 3 for a.bin failed: " + prefix +
                          "30.0s (server Retry-After).");
}

TEST_F(RetryPolicyLoop, NonRetryableFailuresAreThrownAtOnceAndNeverAsAHint) {
  run({std::make_exception_ptr(RetryPolicy::RetryAfterHint(DownloadError::modelNotFound("m"), 5))});
  EXPECT_EQ(attempts, (std::vector<int>{1}));
  try {
    std::rethrow_exception(error);
  } catch (const DownloadError& thrown) {
    EXPECT_EQ(thrown.kind(), DownloadError::Kind::modelNotFound);
  } catch (...) {
    ADD_FAILURE() << "not the underlying error";
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RetryPolicyLoop, CancellationDuringTheBackOffEndsTheLoop) {
  std::atomic<int> calls{0};
  std::exception_ptr caught;
  platform::Task task([&] {
    try {
      RetryPolicy::withRetry("a.bin", 4, 1.0, logger, [&](int) -> int {
        ++calls;
        throw platform::urlLoadingError(platform::URLError::timedOut);
      });
    } catch (...) {
      caught = std::current_exception();
    }
  });
  clock->waitForSleepers(1);
  task.cancel();
  task.value();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(RetryPolicy::isCancellation(caught));
}

}  // namespace
