/*
 * Fetches URLs through CurlTransfer, either blocking the caller or by handing out tasks. Each
 * blocking call builds a transfer of its own, runs it so that cancelling the calling task stops
 * it, and has finalResponse turn the outcome into a response or an exception. Tasks are counted
 * under mutex_: dataTask adds one, taskDidEnd takes one off, and the delegate is let go once the
 * session is invalidated and the count is zero.
 */
#include "Networking/URLSession.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "Concurrency/DispatchQueue.h"
#include "Foundation/Precondition.h"
#include "Concurrency/Task.h"
#include "Foundation/Directories.h"
#include "Foundation/FileHandle.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileWriting.h"
#include "Foundation/UUID.h"
#include "Networking/CurlTransfer.h"
#include "Networking/URLLoadingError.h"
#include "Networking/URLSessionDataDelegate.h"
#include "Networking/URLSessionDataTask.h"

namespace platform {

namespace {

// Runs `transfer` on the calling thread; cancelling the calling task cancels it.
detail::CurlTransfer::Outcome runCancellable(detail::CurlTransfer& transfer,
                                             const detail::CurlTransfer::Handlers& handlers) {
  return withTaskCancellationHandler([&] { return transfer.run(handlers); },
                                     [&] { transfer.cancel(); });
}

// The response of a transfer that ended without error.
HTTPURLResponse finalResponse(const detail::CurlTransfer::Outcome& outcome) {
  // The error is checked first because an outcome can hold both: a connection lost in mid-body
  // leaves a response behind, and that must not pass for success.
  if (outcome.error) std::rethrow_exception(outcome.error);
  if (!outcome.response) throw urlLoadingError(URLError::badServerResponse);
  return *outcome.response;
}

}  // namespace

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<URLSessionDataDelegate> delegate,
                                             std::shared_ptr<DispatchQueue> delegateQueue) {
  if (delegate && !delegateQueue) {
    delegateQueue = std::make_shared<DispatchQueue>("platform.URLSession.delegateQueue");
  }
  return std::shared_ptr<URLSession>(
      new URLSession(std::move(configuration), std::move(delegate), std::move(delegateQueue)));
}

// delegateQueue_ is declared before delegate_ and so is initialized first; its test of the
// delegate parameter must come before that parameter is moved from.
URLSession::URLSession(URLSessionConfiguration configuration,
                       std::shared_ptr<URLSessionDataDelegate> delegate,
                       std::shared_ptr<DispatchQueue> delegateQueue)
    : configuration_(std::move(configuration)),
      delegateQueue_(delegate ? std::move(delegateQueue) : nullptr),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

std::pair<Data, HTTPURLResponse> URLSession::data(const URLRequest& request) {
  detail::CurlTransfer transfer(request, configuration_);
  std::vector<std::uint8_t> body;
  detail::CurlTransfer::Handlers handlers;
  handlers.response = [&](const HTTPURLResponse& response) {
    // A hint only: a server's claim never reserves more than a modest buffer up front.
    constexpr std::int64_t kLargestReservation = 64 << 20;
    std::int64_t length = response.expectedContentLength();
    if (length > 0) body.reserve(static_cast<size_t>(std::min(length, kLargestReservation)));
    return true;
  };
  handlers.data = [&](std::span<const std::uint8_t> bytes) {
    body.insert(body.end(), bytes.begin(), bytes.end());
    return true;
  };
  HTTPURLResponse response = finalResponse(runCancellable(transfer, handlers));
  return {Data(std::move(body)), std::move(response)};
}

std::pair<URL, HTTPURLResponse> URLSession::download(const URLRequest& request) {
  std::filesystem::path path =
      temporaryDirectory() / ("download-" + UUID::random().uuidString() + ".tmp");
  writeFile(path, {});
  std::optional<FileHandle> file;
  std::exception_ptr writeError;
  detail::CurlTransfer::Outcome outcome;
  try {
    file.emplace(FileHandle::forWritingTo(path));
    detail::CurlTransfer transfer(request, configuration_);
    detail::CurlTransfer::Handlers handlers;
    handlers.data = [&](std::span<const std::uint8_t> bytes) {
      try {
        file->write(bytes.data(), bytes.size());
        return true;
      } catch (...) {
        // Returning false makes run() end with cancelled. The saved exception is rethrown ahead of
        // that outcome below, so the caller sees the file error that really stopped the download.
        writeError = std::current_exception();
        return false;
      }
    };
    outcome = runCancellable(transfer, handlers);
    // Closing inside the try block makes a failed close fail the download too, even when every
    // write succeeded.
    file->close();
  } catch (...) {
    writeError = std::current_exception();
  }
  try {
    if (writeError) std::rethrow_exception(writeError);
    return {URL::fileURL(path), finalResponse(outcome)};
  } catch (...) {
    // Any failure removes the file, so the caller owns one only on success. The error_code
    // overload keeps a failed removal from replacing the exception being rethrown.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URLRequest& request) {
  {
    // The task is counted in the same locked step as the check, before it is built, so an
    // invalidation from another thread in between still sees it and keeps the delegate.
    std::lock_guard lock(mutex_);
    precondition(!invalidated_, "URLSession::dataTask on an invalidated session");
    ++unfinishedTasks_;
  }
  return std::shared_ptr<URLSessionDataTask>(new URLSessionDataTask(shared_from_this(), request));
}

void URLSession::finishTasksAndInvalidate() {
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference, the delegate's destructor runs without mutex_ held and may call back into the
  // session.
  std::shared_ptr<URLSessionDataDelegate> released;
  std::lock_guard lock(mutex_);
  invalidated_ = true;
  if (unfinishedTasks_ == 0) released = std::move(delegate_);
}

// The returned copy keeps the delegate alive for its user even if the session lets go meanwhile.
// It is null without a delegate or after its release.
std::shared_ptr<URLSessionDataDelegate> URLSession::delegateForTask() {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void URLSession::taskDidEnd() {
  std::shared_ptr<URLSessionDataDelegate> released;
  std::lock_guard lock(mutex_);
  // Must run exactly once per counted task, since the unsigned count would wrap below zero. With
  // two tasks left at invalidation it goes 2, 1, 0, and the second end releases the delegate.
  --unfinishedTasks_;
  if (invalidated_ && unfinishedTasks_ == 0) released = std::move(delegate_);
}

}  // namespace platform
