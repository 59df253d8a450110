// URLSessionDataTask is one request of a session whose events go to the session's delegate. It
// is made suspended by URLSession::dataTask; resume() starts it on a thread of its own, and
// cancel() ends it from any thread, before or during the transfer.
#pragma once

#include <memory>
#include <mutex>

#include "Networking/HTTPURLResponse.h"
#include "Networking/URLRequest.h"

namespace platform {

class URLSession;

namespace detail {
class CurlTransfer;
}

class URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
 public:
  ~URLSessionDataTask();
  URLSessionDataTask(const URLSessionDataTask&) = delete;
  URLSessionDataTask& operator=(const URLSessionDataTask&) = delete;

  const URLRequest& originalRequest() const { return request_; }

  // Starts the transfer. Later calls do nothing. A task cancelled before resume() completes, once
  // resumed, with the cancelled error and sends nothing.
  void resume();
  // Stops the task; its delegate then sees didCompleteWithError with the cancelled error, unless
  // the task has completed already. Never waits for the transfer.
  void cancel();
  // The final response once it has arrived; null before that and when none came.
  std::shared_ptr<const HTTPURLResponse> response() const;

 private:
  friend class URLSession;
  URLSessionDataTask(std::shared_ptr<URLSession> session, URLRequest request);
  void run();

  const std::shared_ptr<URLSession> session_;
  const URLRequest request_;
  const std::unique_ptr<detail::CurlTransfer> transfer_;

  mutable std::mutex mutex_;
  bool resumed_ = false;
  std::shared_ptr<const HTTPURLResponse> response_;
};

}  // namespace platform
