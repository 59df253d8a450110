/*
 * Fetches model-hub files into memory or onto disk, running attempts under RetryPolicy::withRetry
 * and refusing them in offline mode. A disk download keeps its state in two files, the partial
 * bytes and a sidecar with the server's validator. An attempt decides from these what to resume,
 * streams through a session and delegate of its own, turns a bad HTTP status into an error and
 * checks the finished file. What it leaves on disk before throwing decides where the next attempt
 * starts.
 */
#include "Shared/Download/FileDownloader.h"

#include <memory>

#include "Concurrency/CheckedContinuation.h"
#include "Concurrency/Task.h"
#include "Foundation/Directories.h"
#include "Foundation/FileError.h"
#include "Foundation/FileHandle.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileWriting.h"
#include "Foundation/UUID.h"
#include "Foundation/UnicodeText.h"
#include "Networking/URLSession.h"
#include "Networking/URLSessionDataTask.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/HFClient.h"
#include "Shared/Download/RetryPolicy.h"
#include "Shared/Download/StreamingDownloadDelegate.h"

namespace sonarelle::FileDownloader {

namespace {

using platform::UnicodeText::CharacterSet;

// Seconds an in-memory fetch may stay idle.
constexpr double kFetchTimeout = 1800;
// How much of a downloaded file the HTML check reads.
constexpr size_t kSniffLength = 512;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The lower-cased Content-Type when it announces an HTML page.
std::optional<std::string> htmlContentType(const platform::HTTPURLResponse& response) {
  std::optional<std::string> value = response.value("Content-Type");
  if (!value) return std::nullopt;
  std::string lowered = platform::UnicodeText::lowercased(*value);
  // A substring match, because the field may carry parameters: "Text/HTML; charset=utf-8" is
  // lower-cased and still matches.
  if (lowered.find("text/html") == std::string::npos) return std::nullopt;
  return lowered;
}

// Throws rateLimited for a 429 or 503 answer, carrying the server's Retry-After when it gave
// one; `what` is "fetching <description>" or "downloading <path>".
void throwIfRateLimited(const platform::HTTPURLResponse& response, const std::string& what) {
  // Must run before the callers' isSuccess check, which would turn both statuses into a plain
  // downloadFailed without the server's wait hint.
  int status = response.statusCode();
  if (status != 429 && status != 503) return;
  DownloadError error = DownloadError::rateLimited(
      status, "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")");
  if (std::optional<double> hint = HFClient::retryAfter(response)) {
    throw RetryPolicy::RetryAfterHint(error, *hint);
  }
  throw error;
}

DownloadError httpFailure(const std::string& path, int status) {
  return DownloadError::downloadFailed(path, std::make_shared<platform::Error>("HTTP", status));
}

// A missing or unreadable file counts as 0 bytes: downloadAttempt then has nothing to resume, and
// validateDownloadedArtifact reports "empty file".
std::int64_t fileSize(const platform::URL& url) {
  try {
    return static_cast<std::int64_t>(platform::FileManager::attributesOfItem(url.path()).size);
  } catch (const platform::Error&) {
    return 0;
  }
}

platform::URL validatorURL(const platform::URL& partial) {
  return partial.appendingPathExtension("etag");
}

void removeIgnoringErrors(const platform::URL& url) {
  try {
    platform::FileManager::removeItem(url.path());
  } catch (const platform::Error&) {
  }
}

// If the run stops between the two removals, the leftover validator meets a size of 0 and
// downloadAttempt starts from byte 0.
void clearPartialDownload(const platform::URL& partial) {
  removeIgnoringErrors(partial);
  removeIgnoringErrors(validatorURL(partial));
}

// The strong ETag, else Last-Modified, else nothing.
std::optional<std::string> resumeValidator(const platform::HTTPURLResponse& response) {
  std::optional<std::string> etag = response.value("ETag");
  // If-Range needs a strong validator, since a weak one does not promise identical bytes. W/"abc"
  // is passed over for Last-Modified.
  if (etag && etag->rfind("W/", 0) != 0) return etag;
  return response.value("Last-Modified");
}

// The stored validator as UTF-8 text; nothing when it cannot be read.
std::optional<std::string> readValidator(const platform::URL& url) {
  try {
    platform::Data data = platform::Data::contentsOf(url.path());
    if (!platform::UnicodeText::isValidUTF8(data.view())) return std::nullopt;
    return std::string(data.view());
  } catch (const platform::Error&) {
    return std::nullopt;
  }
}

// A validator with control characters in it (a line break above all) must never become a
// header field of the next request.
bool isSendableValidator(const std::string& validator) {
  // The caller trims the text first, so a trailing newline does no harm, while a line break in the
  // middle is caught here.
  for (char32_t scalar : platform::UnicodeText::unicodeScalars(validator)) {
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) return false;
  }
  return !validator.empty();
}

// One transfer into `destination`, on a session of its own; returns the final response once the
// body is on disk.
platform::HTTPURLResponse streamDownload(
    const platform::URLRequest& request, const platform::URL& destination,
    std::int64_t resumeOffset, const std::string& path, std::int64_t minStallBytes,
    double stallWindow, const std::optional<platform::URLSessionConfiguration>& configuration,
    ByteProgressCallback onProgress, StreamingDownloadDelegate::ResponseCallback onResponse) {
  auto delegate = std::make_shared<StreamingDownloadDelegate>(
      destination, resumeOffset, path, minStallBytes, stallWindow, std::move(onProgress),
      std::move(onResponse));
  // The fallback reuses the shared session's configuration, proxies included, but makes a new
  // session because the delegate serves this one transfer.
  auto session = platform::URLSession::make(
      configuration ? *configuration : HFClient::session()->configuration(), delegate);
  // Invalidates the session on return and on throw alike. Declared after session, it is destroyed
  // first, so its reference stays valid.
  struct Invalidation {
    platform::URLSession& session;
    ~Invalidation() { session.finishTasksAndInvalidate(); }
  } invalidation{*session};

  return platform::withTaskCancellationHandler(
      [&] {
        return platform::withCheckedThrowingContinuation<platform::HTTPURLResponse>(
            [&](StreamingDownloadDelegate::Continuation continuation) {
              std::shared_ptr<platform::URLSessionDataTask> task = session->dataTask(request);
              // The continuation must be attached before resume(), or a fast answer could reach a
              // delegate that has nobody to hand it to.
              delegate->attach(continuation, task);
              task->resume();
            });
      },
      [&] { delegate->cancel(); });
}

// One attempt of download(); see there.
platform::URL downloadAttempt(
    const platform::URLRequest& request, const std::string& path, std::int64_t expectedSize,
    const platform::URL& partial, const ByteProgressCallback& onProgress, int attempt,
    const DownloadConfig& config,
    const std::optional<platform::URLSessionConfiguration>& configuration) {
  // Checked per attempt, so switching offline mode on between retries stops the next one.
  if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
  // A copy, so the Range and If-Range set below do not leak into a later attempt that starts
  // afresh.
  platform::URLRequest attemptRequest = request;
  const platform::URL validator = validatorURL(partial);
  std::int64_t size = fileSize(partial);
  std::int64_t resumeOffset = 0;

  std::optional<std::string> stored = readValidator(validator);
  // Without a validator nothing ties the leftover bytes to a version of the file, and resuming
  // might join two versions, so they are dropped.
  if (!stored) {
    if (size > 0) clearPartialDownload(partial);
  } else {
    std::string trimmed =
        platform::UnicodeText::trimmingCharacters(*stored, CharacterSet::whitespacesAndNewlines);
    // With 1000 bytes expected, 0 on disk starts afresh, 400 asks for "bytes=400-", 1000 is
    // checked and returned without a request, and 1200 fails the size check, is cleared and is
    // fetched from byte 0. With an unknown size, whatever is there is resumed.
    if (size < 1) {
      // Nothing to resume.
    } else if (!isSendableValidator(trimmed)) {
      clearPartialDownload(partial);
    } else if (expectedSize < 1 || size < expectedSize) {
      // Offsets start at 0, so the count of bytes held is also the first one wanted. If-Range asks
      // the server for the whole file instead of a tail when its version has changed.
      attemptRequest.setValue("bytes=" + std::to_string(size) + "-", "Range");
      attemptRequest.setValue(trimmed, "If-Range");
      logger().info("Resuming " + path + " from byte " + std::to_string(size) + " (attempt " +
                    std::to_string(attempt) + ")");
      resumeOffset = size;
    } else {
      try {
        // A failure here does not end the attempt: the files are cleared and the request below
        // goes out without a Range.
        validateDownloadedArtifact(partial, nullptr, path, expectedSize);
        removeIgnoringErrors(validator);
        return partial;
      } catch (const DownloadError&) {
        clearPartialDownload(partial);
      }
    }
  }

  // A 206 continues the bytes the stored validator describes, so the sidecar stays; an error
  // status leaves it alone too. Another 2xx brings a whole new body, so its validator replaces the
  // old one, or the old one is removed when the answer has none.
  auto onResponse = [validator](const platform::HTTPURLResponse& response) {
    int status = response.statusCode();
    if (status == 206 || !isSuccess(status)) return;
    std::optional<std::string> value = resumeValidator(response);
    if (!value) {
      removeIgnoringErrors(validator);
      return;
    }
    try {
      platform::writeAtomically(validator.path(), *value);
    } catch (const platform::Error&) {
    }
  };
  // Stalls and transport errors pass through without clearing the partial file, so the next
  // attempt can pick it up.
  platform::HTTPURLResponse response = [&] {
    try {
      return streamDownload(attemptRequest, partial, resumeOffset, path, config.minStallBytes,
                            config.stallWindow, configuration, onProgress, onResponse);
    } catch (const DownloadError& error) {
      // A resume the server answered at the wrong offset: the next attempt starts afresh.
      if (error.kind() == DownloadError::Kind::invalidArtifact) clearPartialDownload(partial);
      throw;
    }
  }();

  int status = response.statusCode();
  throwIfRateLimited(response, "downloading " + path);
  // The requested start lies outside the file. When the size is unknown, a partial file that
  // already holds all 700 bytes asks for "bytes=700-" and can end here; clearing it lets the next
  // attempt fetch from byte 0.
  if (status == 416) {
    clearPartialDownload(partial);
    throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
  }
  if (!isSuccess(status)) throw httpFailure(path, status);
  try {
    validateDownloadedArtifact(partial, &response, path, expectedSize);
  } catch (const DownloadError&) {
    clearPartialDownload(partial);
    throw;
  }
  // The caller must move the file away before downloading to the same partial URL again, since
  // bytes without a validator are deleted when an attempt starts.
  removeIgnoringErrors(validator);
  return partial;
}

}  // namespace

platform::Data fetchData(const platform::URL& url, const std::string& description,
                         int maxAttempts, double minBackoff,
                         const std::optional<platform::URLSessionConfiguration>& configuration) {
  // Built once, so the retries share the token read here.
  platform::URLRequest request = HFClient::authorizedRequest(url, kFetchTimeout);
  std::shared_ptr<platform::URLSession> session =
      configuration ? platform::URLSession::make(*configuration) : HFClient::session();
  return RetryPolicy::withRetry(description, maxAttempts, minBackoff, logger(), [&](int) {
    if (HFClient::offlineMode()) {
      throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    }
    auto [body, response] = session->data(request);
    throwIfRateLimited(response, "fetching " + description);
    if (!isSuccess(response.statusCode())) throw httpFailure(description, response.statusCode());
    // An error page can arrive with status 200, so the header and the body are checked as well.
    if (std::optional<std::string> type = htmlContentType(response)) {
      throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + *type);
    }
    if (body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
    if (HFClient::looksLikeHTML(body)) {
      throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
    }
    return body;
  });
}

platform::URL download(const platform::URLRequest& request, const std::string& path,
                       std::int64_t expectedSize, std::optional<platform::URL> partialFileURL,
                       ByteProgressCallback onProgress, int maxAttempts, double minBackoff,
                       const DownloadConfig& config,
                       const std::optional<platform::URLSessionConfiguration>& configuration) {
  // Chosen once, outside the retry loop, so that attempts share one file and can resume it even
  // under a random name. Resuming in a later run needs a partialFileURL from the caller.
  platform::URL partial =
      partialFileURL ? *partialFileURL
                     : platform::URL::fileURL(platform::temporaryDirectory() /
                                              (platform::UUID::random().uuidString() + ".partial"));
  return RetryPolicy::withRetry(path, maxAttempts, minBackoff, logger(), [&](int attempt) {
    return downloadAttempt(request, path, expectedSize, partial, onProgress, attempt, config,
                           configuration);
  });
}

void validateDownloadedArtifact(const platform::URL& file,
                                const platform::HTTPURLResponse* response,
                                const std::string& path, std::int64_t expectedSize) {
  if (response) {
    if (std::optional<std::string> type = htmlContentType(*response)) {
      throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + *type);
    }
  }
  std::int64_t size = fileSize(file);
  if (size == 0) throw DownloadError::invalidArtifact(path, "empty file");
  try {
    // HTML is looked for before sizes are compared, so a 300-byte error page saved for a 5000-byte
    // file is reported as HTML and not as a size mismatch. That error passes the handler below,
    // which takes FileError alone.
    platform::FileHandle handle = platform::FileHandle::forReadingFrom(file.path());
    if (HFClient::looksLikeHTML(platform::Data(handle.read(kSniffLength)))) {
      throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
  } catch (const platform::FileError&) {
    // An unreadable file is judged by its size alone.
  }
  if (expectedSize >= 1 && size != expectedSize) {
    throw DownloadError::invalidArtifact(path, "size mismatch (expected " +
                                                   std::to_string(expectedSize) + " bytes, got " +
                                                   std::to_string(size) + ")");
  }
}

const AppLogger& logger() {
  // Created on first use and never deleted, so code that runs during static destruction can still
  // log.
  static const AppLogger* const value = new AppLogger("DownloadUtils");
  return *value;
}

}  // namespace sonarelle::FileDownloader
