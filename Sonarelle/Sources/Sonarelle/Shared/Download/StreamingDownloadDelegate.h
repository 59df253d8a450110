// StreamingDownloadDelegate writes one download attempt's body into its partial file as the
// bytes arrive, reports the bytes on disk, and runs the stall watchdog: a repeating timer on the
// process-wide queue "com.sonarelle.download.stall-watchdog" that cancels a transfer gaining
// fewer than minStallBytes in a window. It resumes the waiting download exactly once, with the
// final response once the body is on disk, or with what went wrong.
//
// Its callbacks run on the session's delegate queue, the watchdog on its queue and cancellation
// on any thread; all three meet only under the delegate's lock. Callbacks, cancelling the task,
// resuming and logging happen after the lock is released. Make it with std::make_shared.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Concurrency/CheckedContinuation.h"
#include "Foundation/FileHandle.h"
#include "Foundation/URL.h"
#include "Networking/HTTPURLResponse.h"
#include "Networking/URLSessionDataDelegate.h"
#include "Shared/Download/DownloadProgress.h"

namespace platform {
class DispatchQueue;
class DispatchSourceTimer;
class URLSessionDataTask;
}  // namespace platform

namespace sonarelle {

class StreamingDownloadDelegate
    : public platform::URLSessionDataDelegate,
      public std::enable_shared_from_this<StreamingDownloadDelegate> {
 public:
  using Continuation = platform::CheckedContinuation<platform::HTTPURLResponse>;
  using ResponseCallback = std::function<void(const platform::HTTPURLResponse&)>;

  // `resumeOffset` is the partial file's size when the attempt resumes with a Range, else 0.
  // The watchdog runs when minStallBytes >= 1 and stallWindow (seconds) > 0.
  StreamingDownloadDelegate(platform::URL destination, std::int64_t resumeOffset, std::string path,
                            std::int64_t minStallBytes, double stallWindow,
                            ByteProgressCallback onProgress, ResponseCallback onResponse);
  ~StreamingDownloadDelegate() override;

  // Takes the continuation to resume and the task it waits for, then starts the watchdog. When
  // the download was cancelled already, cancels the task and resumes with CancellationError.
  void attach(Continuation continuation, std::shared_ptr<platform::URLSessionDataTask> task);
  // The task-cancellation handler: marks the download cancelled and cancels the task.
  void cancel();
  // One watchdog tick: cancels the task, as stalled, when the window gained too few bytes.
  void checkStall();

  // Opens the partial file for a 2xx answer: appends after a 206 that resumes at the offset,
  // truncates for any other 2xx. A 206 at another offset is refused (invalidArtifact).
  platform::ResponseDisposition didReceiveResponse(
      platform::URLSessionDataTask& task, const platform::HTTPURLResponse& response) override;
  void didReceiveData(platform::URLSessionDataTask& task,
                      std::span<const std::uint8_t> data) override;
  void didCompleteWithError(platform::URLSessionDataTask& task,
                            std::exception_ptr error) override;

  // The one serial queue of every download's watchdog, on Clock::processDefault() (a test that
  // replaces that clock gets a queue on its clock).
  static std::shared_ptr<platform::DispatchQueue> watchdogQueue();

 private:
  struct State {
    std::optional<Continuation> continuation;
    std::shared_ptr<platform::URLSessionDataTask> task;
    std::optional<platform::FileHandle> handle;
    std::int64_t bytesWritten = 0;
    std::int64_t expectedTotal = -1;
    std::exception_ptr writeError;
    bool finished = false;
    std::shared_ptr<platform::DispatchSourceTimer> watchdog;
    std::int64_t bytesAtWindowStart = 0;
    bool stalled = false;
    bool cancelled = false;
  };

  void startWatchdog();
  void failResponse(std::exception_ptr error);

  const platform::URL destination_;
  const std::int64_t resumeOffset_;
  const std::string path_;
  const std::int64_t minStallBytes_;
  const double stallWindow_;
  const ByteProgressCallback onProgress_;
  const ResponseCallback onResponse_;

  std::mutex mutex_;
  State state_;
};

}  // namespace sonarelle
