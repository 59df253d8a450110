// RetryPolicy runs hub operations again when they fail for a passing reason: a timeout or a lost
// connection, a rate limit, a stall, a bad artifact or a 5xx answer. Between attempts it waits
// with exponential back-off, or longer when the server asked for it (at most 30 s of a server's
// hint counts). The waits are cancellable and run on Clock::processDefault(), so tests replace
// them with virtual time.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include "Foundation/Error.h"

namespace sonarelle {

class AppLogger;

namespace RetryPolicy {

// Thrown by an operation to pass the server's retry hint to withRetry along with the error that
// really happened. withRetry never lets a hint escape: it throws `underlying` instead.
class RetryAfterHint : public platform::Error {
 public:
  RetryAfterHint(std::exception_ptr underlying, double retryAfter);
  template <class E>
    requires std::is_base_of_v<std::exception, E>
  RetryAfterHint(E underlying, double retryAfter)
      : RetryAfterHint(std::make_exception_ptr(std::move(underlying)), retryAfter) {}

  const std::exception_ptr& underlying() const { return underlying_; }
  double retryAfter() const { return retryAfter_; }  // seconds

  // The underlying error's description.
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  std::exception_ptr underlying_;
  double retryAfter_;
};

// True for the URL-loading codes timedOut, cannotFindHost, cannotConnectToHost,
// networkConnectionLost, dnsLookupFailed, resourceUnavailable, notConnectedToInternet and
// secureConnectionFailed; for DownloadError rateLimited, stalled and invalidArtifact; and for
// downloadFailed wrapping an "HTTP" error of code 500 to 599. False for everything else.
bool isRetryable(const std::exception& error);
bool isRetryable(const std::exception_ptr& error);

// True for a task cancellation, and for a URL-loading cancelled (-999) or Cocoa user-cancelled
// (3072) error, at the top or anywhere down its chain of underlying errors.
bool isCancellation(const std::exception& error);
bool isCancellation(const std::exception_ptr& error);

namespace detail {
// After attempt `attempt` failed with `error`: rethrows the real error when no attempt is left
// or it is not retryable; otherwise logs the warning and sleeps the back-off (which throws
// CancellationError when the calling task is cancelled meanwhile).
void afterFailedAttempt(const std::string& label, int attempt, int maxAttempts,
                        double minBackoff, const AppLogger& logger, std::exception_ptr error);
}  // namespace detail

// Runs `operation(attempt)` for attempt 1, 2, … up to `maxAttempts` (at least 1) and returns its
// first result. After a failed attempt n it waits the larger of minBackoff x 2^(n-1) seconds and
// the server's hint (capped at 30 s), logging "Download attempt n for <label> failed: …". The
// last error is thrown, unwrapped from any hint; a non-retryable one at once.
template <class Operation>
std::invoke_result_t<Operation&, int> withRetry(const std::string& label, int maxAttempts,
                                               double minBackoff, const AppLogger& logger,
                                               Operation&& operation) {
  for (int attempt = 1;; ++attempt) {
    try {
      return operation(attempt);
    } catch (...) {
      detail::afterFailedAttempt(label, attempt, maxAttempts, minBackoff, logger,
                                 std::current_exception());
    }
  }
}

}  // namespace RetryPolicy

}  // namespace sonarelle
