/*
 * Streams the body of one HTTP download into a file, fresh or resumed, and reports the outcome
 * through a continuation. attach hands over the continuation and task and starts a stall watchdog;
 * the session callbacks then open the file, append data and finally complete. Failures and
 * cancellations along the way are mostly just recorded while the task is cancelled, and
 * didCompleteWithError turns the recorded state into one result. state_ is shared between the
 * session callbacks, the watchdog queue and callers of cancel, so it is accessed under mutex_,
 * while callbacks, task cancellation and resumption happen outside the lock.
 */
#include "Shared/Download/StreamingDownloadDelegate.h"

#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "Concurrency/Clock.h"
#include "Concurrency/DispatchQueue.h"
#include "Concurrency/DispatchSourceTimer.h"
#include "Foundation/Error.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileWriting.h"
#include "Foundation/NumberParsing.h"
#include "Networking/URLSessionDataTask.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/FileDownloader.h"

namespace sonarelle {

namespace {

// The total of a Content-Range value: its last "/"-separated piece, empty pieces dropped.
std::optional<std::int64_t> contentRangeTotal(std::string_view value) {
  // "bytes 100-199/1000" splits into "bytes 100-199" and "1000", and the last piece gives 1000.
  std::vector<std::string_view> pieces;
  for (size_t start = 0; start <= value.size();) {
    size_t slash = value.find('/', start);
    size_t end = slash == std::string_view::npos ? value.size() : slash;
    if (end > start) pieces.push_back(value.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.empty()) return std::nullopt;
  return platform::NumberParsing::parseInteger(pieces.back());
}

// The first byte of a Content-Range value "bytes <first>-<last>/<total>".
std::optional<std::int64_t> contentRangeStart(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  size_t dash = value.find('-');
  // Rejecting a dash at position 0 also guarantees that `first` is not empty when front() is read.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string_view first = value.substr(0, dash);
  if (first.front() == '+' || first.front() == '-') return std::nullopt;
  return platform::NumberParsing::parseInteger(first);
}

platform::Clock::Duration windowDuration(double seconds) {
  // Clamping before the cast avoids overflow for huge windows, and the minimum of 1 ns keeps the
  // repeating timer from getting a zero interval. A window of 0.5 s becomes 500,000,000 ns.
  double nanoseconds = std::min(seconds * 1e9, 9.2e18);
  auto whole = static_cast<std::int64_t>(nanoseconds);
  return platform::Clock::Duration(std::max<std::int64_t>(whole, 1));
}

}  // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(platform::URL destination,
                                                     std::int64_t resumeOffset, std::string path,
                                                     std::int64_t minStallBytes,
                                                     double stallWindow,
                                                     ByteProgressCallback onProgress,
                                                     ResponseCallback onResponse)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      path_(std::move(path)),
      minStallBytes_(minStallBytes),
      stallWindow_(stallWindow),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)) {}

StreamingDownloadDelegate::~StreamingDownloadDelegate() {
  if (state_.watchdog) state_.watchdog->cancel();
}

std::shared_ptr<platform::DispatchQueue> StreamingDownloadDelegate::watchdogQueue() {
  // Never destroyed: timers of downloads still running at exit may hold on to it.
  static std::mutex* const mutex = new std::mutex();
  static auto* const queue = new std::shared_ptr<platform::DispatchQueue>();
  std::shared_ptr<platform::Clock> clock = platform::Clock::processDefault();
  // Declared before the lock so that a replaced queue is released only after the mutex is
  // unlocked.
  std::shared_ptr<platform::DispatchQueue> replaced;
  std::lock_guard lock(*mutex);
  // One queue serves all downloads as long as the process clock stays the same; a new clock needs
  // a new queue, because timers measure time on their queue's clock.
  if (!*queue || (*queue)->clock() != clock) {
    replaced = std::exchange(*queue, std::make_shared<platform::DispatchQueue>(
                                         "com.sonarelle.download.stall-watchdog",
                                         platform::DispatchQoS::unspecified, clock));
  }
  return *queue;
}

void StreamingDownloadDelegate::attach(Continuation continuation,
                                       std::shared_ptr<platform::URLSessionDataTask> task) {
  bool cancelledEarly = false;
  {
    std::lock_guard lock(mutex_);
    // cancel() may run before there is a task to cancel. It then leaves only the flag, and the
    // continuation is resumed here; marking the state finished makes a later completion callback
    // do nothing.
    if (state_.cancelled) {
      state_.finished = true;
      cancelledEarly = true;
    } else {
      state_.continuation = continuation;
      state_.task = task;
    }
  }
  if (cancelledEarly) {
    task->cancel();
    continuation.resumeThrowing(platform::CancellationError());
    return;
  }
  // A minimum below 1 byte or a window that is not positive turns stall detection off.
  if (minStallBytes_ >= 1 && stallWindow_ > 0) startWatchdog();
}

void StreamingDownloadDelegate::startWatchdog() {
  std::shared_ptr<platform::DispatchQueue> queue = watchdogQueue();
  auto timer = std::make_shared<platform::DispatchSourceTimer>(queue);
  {
    std::lock_guard lock(mutex_);
    // The task can complete between attach releasing the lock and this point; a timer stored after
    // that would have nobody to cancel it.
    if (state_.finished) return;
    state_.watchdog = timer;
  }
  platform::Clock::Duration window = windowDuration(stallWindow_);
  timer->schedule(platform::Clock::deadlineAfter(queue->clock()->now(), window), window,
                  platform::Clock::Duration::zero());
  // The delegate owns the timer and the timer owns this handler, so a strong capture would form a
  // cycle and keep the delegate alive.
  timer->setEventHandler([weak = weak_from_this()] {
    if (std::shared_ptr<StreamingDownloadDelegate> self = weak.lock()) self->checkStall();
  });
  timer->resume();
}

void StreamingDownloadDelegate::cancel() {
  std::shared_ptr<platform::URLSessionDataTask> task;
  {
    std::lock_guard lock(mutex_);
    state_.cancelled = true;
    // The continuation is not resumed here; that is left to the completion callback that follows
    // the task's cancellation, or to attach when there is no task yet.
    task = state_.task;
  }
  if (task) task->cancel();
}

void StreamingDownloadDelegate::checkStall() {
  std::shared_ptr<platform::URLSessionDataTask> task;
  {
    std::lock_guard lock(mutex_);
    if (state_.finished || state_.stalled || !state_.task) return;
    // With a minimum of 1,000 bytes, going from 5,000 to 5,600 within a window gains 600 and
    // counts as a stall. The baseline moves at each check, so a fast earlier window cannot make up
    // for a slow one.
    std::int64_t gained = state_.bytesWritten - state_.bytesAtWindowStart;
    state_.bytesAtWindowStart = state_.bytesWritten;
    if (gained >= minStallBytes_) return;
    // Set before the task is cancelled, so that completion reports a stall rather than the
    // cancellation error it causes.
    state_.stalled = true;
    task = state_.task;
  }
  FileDownloader::logger().warning("Download of " + path_ + " stalled (<" +
                                   std::to_string(minStallBytes_) + " bytes in " +
                                   wholeSecondsText(stallWindow_) +
                                   "s); cancelling for retry.");
  task->cancel();
}

void StreamingDownloadDelegate::failResponse(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  // Only stored: the caller returns `cancel`, and completion later delivers this error in
  // preference to the session's own.
  state_.writeError = std::move(error);
}

platform::ResponseDisposition StreamingDownloadDelegate::didReceiveResponse(
    platform::URLSessionDataTask&, const platform::HTTPURLResponse& response) {
  if (onResponse_) onResponse_(response);
  int status = response.statusCode();
  // Other statuses run to completion without a file handle, so an error page is discarded and a
  // partial file stays untouched. The waiting code still receives the response and its status.
  if (status < 200 || status > 299) return platform::ResponseDisposition::allow;

  std::int64_t startingOffset = 0;
  std::optional<platform::FileHandle> handle;
  std::optional<std::string> contentRange = response.value("Content-Range");
  if (status == 206) {
    // Appending is right only when the server resumed exactly where the partial file ends.
    std::optional<std::int64_t> start =
        contentRange ? contentRangeStart(*contentRange) : std::nullopt;
    // A missing or unreadable header leaves `start` empty, which also compares unequal. With
    // resumeOffset_ 500, "bytes 400-999/1000" is refused, since appending it would duplicate 100
    // bytes.
    if (start != resumeOffset_) {
      failResponse(std::make_exception_ptr(DownloadError::invalidArtifact(
          path_, "server resumed at another offset than byte " + std::to_string(resumeOffset_))));
      return platform::ResponseDisposition::cancel;
    }
  }
  try {
    const std::filesystem::path file = destination_.path();
    if (!platform::FileManager::fileExists(file)) platform::writeFile(file, {});
    handle.emplace(platform::FileHandle::forWritingTo(file));
    if (status == 206) {
      handle->seekToEnd();
      // Writing goes to the file's real end while counting starts at resumeOffset_, so the two
      // agree only if the partial file is exactly that long.
      startingOffset = resumeOffset_;
    } else {
      // A server that ignored the range sends the whole file again.
      handle->truncate(0);
    }
  } catch (...) {
    failResponse(std::current_exception());
    return platform::ResponseDisposition::cancel;
  }

  // The Content-Range total wins because Content-Length covers only the part being sent: resuming
  // at 400 with 600 bytes to come gives 1,000. It stays -1 when neither is known.
  std::int64_t expectedTotal = -1;
  std::optional<std::int64_t> total =
      contentRange ? contentRangeTotal(*contentRange) : std::nullopt;
  if (total) {
    expectedTotal = *total;
  } else if (response.expectedContentLength() >= 0) {
    expectedTotal = startingOffset + response.expectedContentLength();
  }
  std::lock_guard lock(mutex_);
  state_.handle = std::move(handle);
  state_.bytesWritten = startingOffset;
  state_.expectedTotal = expectedTotal;
  return platform::ResponseDisposition::allow;
}

void StreamingDownloadDelegate::didReceiveData(platform::URLSessionDataTask&,
                                               std::span<const std::uint8_t> data) {
  std::optional<std::pair<std::int64_t, std::int64_t>> progress;
  bool failed = false;
  {
    std::lock_guard lock(mutex_);
    // Data that still arrives after a failure is dropped, so nothing is written behind a gap.
    if (state_.writeError) {
      failed = true;
    } else if (state_.handle) {
      try {
        state_.handle->write(data.data(), data.size());
        state_.bytesWritten += static_cast<std::int64_t>(data.size());
        progress.emplace(state_.bytesWritten, state_.expectedTotal);
      } catch (...) {
        state_.writeError = std::current_exception();
        failed = true;
      }
    }
  }
  // Called outside the lock, so a slow callback does not hold up the watchdog or cancel().
  if (progress && onProgress_) onProgress_(progress->first, progress->second);
  if (!failed) return;
  std::shared_ptr<platform::URLSessionDataTask> task;
  {
    std::lock_guard lock(mutex_);
    state_.cancelled = true;
    task = state_.task;
  }
  if (task) task->cancel();
}

void StreamingDownloadDelegate::didCompleteWithError(platform::URLSessionDataTask& task,
                                                     std::exception_ptr error) {
  std::shared_ptr<const platform::HTTPURLResponse> response = task.response();
  std::optional<Continuation> continuation;
  std::exception_ptr writeError;
  bool stalled = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.watchdog) state_.watchdog->cancel();
    state_.watchdog.reset();
    // Together with the flag set next, this ensures the continuation is resumed at most once.
    if (state_.finished || !state_.continuation) return;
    state_.finished = true;
    continuation = std::move(state_.continuation);
    // Moving from an optional leaves it engaged, so it must be reset explicitly.
    state_.continuation.reset();
    state_.task.reset();
    // The file is closed before the continuation resumes, so the waiting code does not find it
    // still open here.
    if (state_.handle) {
      try {
        state_.handle->close();
      } catch (...) {
      }
    }
    state_.handle.reset();
    writeError = state_.writeError;
    stalled = state_.stalled;
  }
  // The order matters: a stall or write failure cancels the task, which then usually completes
  // with a cancellation error as well. Checking `error` first would hide the real cause.
  if (stalled) {
    continuation->resumeThrowing(DownloadError::stalled(path_, stallWindow_));
  } else if (writeError) {
    continuation->resumeThrowing(writeError);
  } else if (error) {
    continuation->resumeThrowing(error);
  } else if (response) {
    continuation->resume(*response);
  } else {
    continuation->resumeThrowing(DownloadError::invalidResponse());
  }
}

}  // namespace sonarelle
