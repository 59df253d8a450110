/*
 * Builds download errors and words them for the user. Each factory sets the kind and stores the
 * details that belong to it, and errorDescription() later switches on the kind to put those
 * details into a sentence. The free functions at the top supply the text for durations and for
 * errors of other types.
 */
#include "Shared/Download/DownloadError.h"

#include <cmath>
#include <cstdint>

namespace sonarelle {

// Drops the fraction toward zero, so 119.9 gives "119" and -0.5 gives "0".
std::string wholeSecondsText(double seconds) {
  // The bound lies just under 2^63, about 9.22e18, so the cast further down stays defined. NaN
  // fails the comparison as well and, not being below zero, yields the largest value.
  double whole = std::trunc(seconds);
  // Beyond the 64-bit range (or NaN) the text saturates instead of overflowing.
  if (!(std::fabs(whole) < 9.2e18)) return std::to_string(whole < 0 ? INT64_MIN : INT64_MAX);
  return std::to_string(static_cast<std::int64_t>(whole));
}

std::string localizedDescriptionOf(const std::exception& error) {
  // The dynamic type decides: a platform error has a localized description, while other exceptions
  // offer only what().
  if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
    return platformError->localizedDescription();
  }
  return error.what();
}

// Rethrowing is the way to reach the object behind an exception_ptr. The pointer must not be null,
// since rethrowing a null one is undefined.
std::string localizedDescriptionOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return localizedDescriptionOf(caught);
  } catch (...) {
    // Reached for thrown values that do not derive from std::exception, such as an int.
    return "unknown error";
  }
}

// The kind doubles as the base error's code. The description passed to the base is empty because
// errorDescription() composes the text on demand.
DownloadError::DownloadError(Kind kind, std::shared_ptr<const platform::Error> underlying)
    : platform::Error("Sonarelle.DownloadError", static_cast<long>(kind), {},
                      std::move(underlying)),
      kind_(kind) {}

// The status code is kept as data only; the description shows just the message.
DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
  DownloadError error(Kind::rateLimited);
  error.statusCode_ = statusCode;
  error.message_ = std::move(message);
  return error;
}

// The cause goes to the base class, from where errorDescription() fetches it again through
// underlyingError().
DownloadError DownloadError::downloadFailed(std::string path,
                                            std::shared_ptr<const platform::Error> underlying) {
  DownloadError error(Kind::downloadFailed, std::move(underlying));
  error.path_ = std::move(path);
  return error;
}

DownloadError DownloadError::modelNotFound(std::string path) {
  DownloadError error(Kind::modelNotFound);
  error.path_ = std::move(path);
  return error;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
  DownloadError error(Kind::htmlErrorResponse);
  error.path_ = std::move(path);
  error.snippet_ = std::move(snippet);
  return error;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
  DownloadError error(Kind::invalidArtifact);
  error.path_ = std::move(path);
  error.reason_ = std::move(reason);
  return error;
}

// The window is in seconds and keeps its fraction here; only the description shortens it to whole
// seconds.
DownloadError DownloadError::stalled(std::string path, double window) {
  DownloadError error(Kind::stalled);
  error.path_ = std::move(path);
  error.window_ = window;
  return error;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
  DownloadError error(Kind::networkDisabled);
  error.operation_ = std::move(operation);
  return error;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
  DownloadError error(Kind::modelMissing);
  error.repo_ = std::move(repo);
  error.missing_ = std::move(missing);
  return error;
}

DownloadError DownloadError::invalidResponse() { return DownloadError(Kind::invalidResponse); }

std::string DownloadError::errorDescription() const {
  switch (kind_) {
    case Kind::rateLimited:
      return "Hugging Face rate limit encountered: " + message_;
    case Kind::downloadFailed: {
      // Without a cause the sentence simply ends after the colon.
      std::string underlying = underlyingError() ? underlyingError()->localizedDescription() : "";
      return "Failed to download " + path_ + ": " + underlying;
    }
    case Kind::modelNotFound:
      return "Model file not found: " + path_;
    case Kind::htmlErrorResponse:
      return "HuggingFace returned HTML instead of JSON for " + path_ +
             " (rate limit or server issue): " + snippet_;
    case Kind::invalidArtifact:
      return "Downloaded artifact for " + path_ + " is invalid (" + reason_ +
             "); refusing to cache it.";
    case Kind::stalled:
      return "Download of " + path_ + " stalled (no meaningful progress for " +
             wholeSecondsText(window_) + "s); cancelled for retry.";
    case Kind::networkDisabled:
      return "Sonarelle offline mode: " + operation_ + " blocked";
    case Kind::modelMissing: {
      std::string joined;
      for (const std::string& name : missing_) {
        // The separator goes in before every name but the first, so "a" and "b" give "a, b". An
        // empty list leaves nothing after the colon.
        if (!joined.empty()) joined += ", ";
        joined += name;
      }
      return "Sonarelle offline mode: required models missing for " + repo_ + ": " + joined;
    }
    case Kind::invalidResponse:
      return "Received an invalid response from Hugging Face.";
  }
  // Reached only if kind_ holds a value that has no case above.
  return {};
}

// Copies the complete DownloadError, so a holder of the base pointer keeps the kind, the details
// and the wording.
std::shared_ptr<const platform::Error> DownloadError::clone() const {
  return std::make_shared<DownloadError>(*this);
}

}  // namespace sonarelle
