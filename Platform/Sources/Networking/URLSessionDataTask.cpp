/*
 * Runs one transfer on a detached thread and passes its events to the delegate through the
 * session's queue. The first resume() starts run(), whose handlers wait for each delegate call
 * before the transfer goes on. The mutex guards the resumed flag and the stored response, which
 * other threads may read meanwhile.
 */
#include "Networking/URLSessionDataTask.h"

#include <thread>

#include "Concurrency/DispatchQueue.h"
#include "Networking/CurlTransfer.h"
#include "Networking/URLSession.h"
#include "Networking/URLSessionDataDelegate.h"

namespace platform {

URLSessionDataTask::URLSessionDataTask(std::shared_ptr<URLSession> session, URLRequest request)
    : session_(std::move(session)),
      request_(std::move(request)),
      transfer_(std::make_unique<detail::CurlTransfer>(request_, session_->configuration())) {}

URLSessionDataTask::~URLSessionDataTask() {
  // A task that ran has told its session already.
  if (!resumed_) session_->taskDidEnd();
}

void URLSessionDataTask::resume() {
  {
    std::lock_guard lock(mutex_);
    if (resumed_) return;
    resumed_ = true;
  }
  // The captured shared pointer keeps the task alive until run() returns, even if the caller drops
  // its own.
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void URLSessionDataTask::cancel() { transfer_->cancel(); }

std::shared_ptr<const HTTPURLResponse> URLSessionDataTask::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

void URLSessionDataTask::run() {
  std::shared_ptr<URLSessionDataDelegate> delegate = session_->delegateForTask();
  const std::shared_ptr<DispatchQueue>& queue = session_->delegateQueue();

  detail::CurlTransfer::Handlers handlers;
  handlers.response = [&](const HTTPURLResponse& response) {
    {
      // The lock ends before the delegate is called, since response() takes the same mutex and
      // would otherwise deadlock from there.
      std::lock_guard lock(mutex_);
      response_ = std::make_shared<const HTTPURLResponse>(response);
    }
    if (!delegate) return true;
    return queue->sync([&] { return delegate->didReceiveResponse(*this, response); }) ==
           ResponseDisposition::allow;
  };
  handlers.data = [&](std::span<const std::uint8_t> bytes) {
    if (delegate) queue->sync([&] { delegate->didReceiveData(*this, bytes); });
    return true;
  };
  detail::CurlTransfer::Outcome outcome = transfer_->run(handlers);
  if (delegate) queue->sync([&] { delegate->didCompleteWithError(*this, outcome.error); });
  session_->taskDidEnd();
}

}  // namespace platform
