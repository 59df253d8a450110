/*
 * Decides whether a failed attempt is worth repeating and makes the caller wait before the next
 * one. withRetry hands each caught exception to afterFailedAttempt, which peels off a server hint,
 * asks isRetryable about the real error, and then either throws it, ending the loop, or sleeps and
 * returns, letting the loop go on. The exception_ptr overloads rethrow internally to reach the
 * object and then use the same rules as the reference overloads. No state is kept between
 * attempts.
 */
#include "Shared/Download/RetryPolicy.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "Concurrency/Clock.h"
#include "Foundation/NumberFormatting.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"

namespace sonarelle::RetryPolicy {

namespace {

// The most seconds of a server's hint that count.
constexpr double kLongestHonouredHint = 30;

bool isRetryableURLCode(long code) {
  switch (code) {
    case platform::URLError::timedOut:
    case platform::URLError::cannotFindHost:
    case platform::URLError::cannotConnectToHost:
    case platform::URLError::networkConnectionLost:
    case platform::URLError::dnsLookupFailed:
    case platform::URLError::resourceUnavailable:
    case platform::URLError::notConnectedToInternet:
    case platform::URLError::secureConnectionFailed:
      return true;
    default:
      return false;
  }
}

// Whether `test` holds for the exception in `error`; false for one not derived from std::exception.
template <class Test>
bool holdsFor(const std::exception_ptr& error, Test test) {
  // Rethrowing is how the object behind an exception_ptr is reached, so `error` must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return test(caught);
  } catch (...) {
    return false;
  }
}

platform::Clock::Duration sleepDuration(double seconds) {
  // Whole nanoseconds, truncated; saturating far beyond any real back-off.
  double nanoseconds = std::floor(seconds * 1e9);
  // The negated test also sends NaN to the maximum and keeps the cast below within the 64-bit
  // range.
  if (!(nanoseconds < 9.2e18)) return platform::Clock::Duration::max();
  return platform::Clock::Duration(static_cast<std::int64_t>(std::max(nanoseconds, 0.0)));
}

}  // namespace

RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : platform::Error("Sonarelle.RetryPolicy.RetryAfterHint", 0),
      underlying_(std::move(underlying)),
      retryAfter_(retryAfter) {}

std::string RetryAfterHint::errorDescription() const { return localizedDescriptionOf(underlying_); }

std::shared_ptr<const platform::Error> RetryAfterHint::clone() const {
  // The copy shares the same underlying exception object, since copying an exception_ptr does not
  // copy the exception.
  return std::make_shared<RetryAfterHint>(*this);
}

bool isRetryable(const std::exception& error) {
  if (const auto* download = dynamic_cast<const DownloadError*>(&error)) {
    switch (download->kind()) {
      case DownloadError::Kind::rateLimited:
      case DownloadError::Kind::stalled:
      case DownloadError::Kind::invalidArtifact:
        return true;
      case DownloadError::Kind::downloadFailed: {
        // Looks one level down only, so an HTTP 503 directly inside downloadFailed is retried and
        // a 404 is not.
        const auto& underlying = download->underlyingError();
        return underlying && underlying->domain() == "HTTP" && underlying->code() >= 500 &&
               underlying->code() <= 599;
      }
      default:
        return false;
    }
  }
  const auto* platformError = dynamic_cast<const platform::Error*>(&error);
  return platformError && platformError->domain() == platform::kURLErrorDomain &&
         isRetryableURLCode(platformError->code());
}

bool isRetryable(const std::exception_ptr& error) {
  return holdsFor(error, [](const std::exception& caught) { return isRetryable(caught); });
}

bool isCancellation(const std::exception& error) {
  // The type test covers only the top error; further down the chain, domain and code decide.
  if (dynamic_cast<const platform::CancellationError*>(&error)) return true;
  const auto* current = dynamic_cast<const platform::Error*>(&error);
  std::set<const platform::Error*> visited;
  // The visited set ends the walk if a chain of underlying errors loops back on itself.
  while (current && visited.insert(current).second) {
    if (current->domain() == platform::kURLErrorDomain &&
        current->code() == platform::URLError::cancelled) {
      return true;
    }
    if (current->domain() == platform::kCocoaErrorDomain &&
        current->code() == platform::CocoaError::userCancelled) {
      return true;
    }
    current = current->underlyingError().get();
  }
  return false;
}

bool isCancellation(const std::exception_ptr& error) {
  return holdsFor(error, [](const std::exception& caught) { return isCancellation(caught); });
}

namespace detail {

void afterFailedAttempt(const std::string& label, int attempt, int maxAttempts,
                        double minBackoff, const AppLogger& logger, std::exception_ptr error) {
  std::exception_ptr underlying = error;
  double hint = 0;
  try {
    std::rethrow_exception(error);
  } catch (const RetryAfterHint& retryHint) {
    underlying = retryHint.underlying();
    hint = retryHint.retryAfter();
  } catch (...) {
  }
  // Tests the unwrapped error, because the hint wrapper itself would never count as retryable.
  // With maxAttempts 3, a third failure is thrown without any wait.
  if (attempt >= maxAttempts || !isRetryable(underlying)) std::rethrow_exception(underlying);

  // With minBackoff 2, attempt 3 gives 2 x 4 = 8 s. A hint of 5 leaves 8 s, while a hint of 60 is
  // capped and gives 30 s.
  double base = minBackoff * std::pow(2.0, attempt - 1);
  double cappedHint = std::min(hint, kLongestHonouredHint);
  double delay = base <= cappedHint ? cappedHint : base;
  std::string message = "Download attempt " + std::to_string(attempt) + " for " + label +
                        " failed: " + localizedDescriptionOf(underlying) + ". Retrying in " +
                        platform::NumberFormatting::formatFixed(delay, 1) + "s";
  if (base < cappedHint) message += " (server Retry-After)";
  logger.warning(message + ".");
  // Returning from here is what starts the next attempt; an exception from the sleep leaves
  // withRetry instead.
  platform::Clock::processDefault()->sleepFor(sleepDuration(delay));
}

}  // namespace detail

}  // namespace sonarelle::RetryPolicy
