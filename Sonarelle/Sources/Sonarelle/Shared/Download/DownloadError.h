// DownloadError is the error of every model-hub operation: listing, fetching, downloading and
// the offline switch. Each case carries its payload and a fixed English description; the retry
// policy decides from the case (and, for downloadFailed, the HTTP status inside) whether another
// attempt is worth it.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Error.h"

namespace sonarelle {

class DownloadError : public platform::Error {
 public:
  enum class Kind {
    rateLimited,
    downloadFailed,
    modelNotFound,
    htmlErrorResponse,
    invalidArtifact,
    stalled,
    networkDisabled,
    modelMissing,
    invalidResponse,
  };

  // "Hugging Face rate limit encountered: " message.
  static DownloadError rateLimited(int statusCode, std::string message);
  // "Failed to download " path ": " the underlying error's description. A bad HTTP status is
  // wrapped as an error of domain "HTTP" whose code is the status.
  static DownloadError downloadFailed(std::string path,
                                      std::shared_ptr<const platform::Error> underlying);
  // "Model file not found: " path.
  static DownloadError modelNotFound(std::string path);
  // "HuggingFace returned HTML instead of JSON for " path " (rate limit or server issue): "
  // snippet.
  static DownloadError htmlErrorResponse(std::string path, std::string snippet);
  // "Downloaded artifact for " path " is invalid (" reason "); refusing to cache it."
  static DownloadError invalidArtifact(std::string path, std::string reason);
  // "Download of " path " stalled (no meaningful progress for " whole seconds of `window`
  // "s); cancelled for retry."
  static DownloadError stalled(std::string path, double window);
  // "Sonarelle offline mode: " operation " blocked".
  static DownloadError networkDisabled(std::string operation);
  // "Sonarelle offline mode: required models missing for " repo ": " missing joined by ", ".
  static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
  // "Received an invalid response from Hugging Face."
  static DownloadError invalidResponse();

  Kind kind() const { return kind_; }
  int statusCode() const { return statusCode_; }            // rateLimited
  const std::string& message() const { return message_; }   // rateLimited
  // downloadFailed, modelNotFound, htmlErrorResponse, invalidArtifact, stalled
  const std::string& path() const { return path_; }
  const std::string& snippet() const { return snippet_; }      // htmlErrorResponse
  const std::string& reason() const { return reason_; }        // invalidArtifact
  double window() const { return window_; }                    // stalled, seconds
  const std::string& operation() const { return operation_; }  // networkDisabled
  const std::string& repo() const { return repo_; }            // modelMissing
  const std::vector<std::string>& missing() const { return missing_; }  // modelMissing
  // downloadFailed: underlyingError().

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  explicit DownloadError(Kind kind, std::shared_ptr<const platform::Error> underlying = nullptr);

  Kind kind_;
  int statusCode_ = 0;
  std::string message_;
  std::string path_;
  std::string snippet_;
  std::string reason_;
  double window_ = 0;
  std::string operation_;
  std::string repo_;
  std::vector<std::string> missing_;
};

// `seconds` as a whole number, truncated toward zero ("120" for 120.9, "0" for 0.9), the way
// stall windows appear in messages.
std::string wholeSecondsText(double seconds);

// The text a log line gives for `error`: a platform error's localized description, else what()
// ("unknown error" for an exception of another kind).
std::string localizedDescriptionOf(const std::exception& error);
std::string localizedDescriptionOf(const std::exception_ptr& error);

}  // namespace sonarelle
