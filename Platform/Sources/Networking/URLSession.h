// URLSession sends HTTP and HTTPS GET requests with the settings of its configuration. It offers
// three ways to fetch:
//   - data(): the whole body in memory, on the calling thread;
//   - download(): the body in a new temporary file, on the calling thread;
//   - dataTask(): a task whose response, body and end go to the session's delegate, one event at
//     a time on the delegate queue (the caller's, or a serial queue of the session's own).
// The blocking calls stop with the cancelled error when the calling platform::Task is cancelled.
// Every response is an HTTPURLResponse. Redirects are followed; the Authorization field is not
// sent to an origin other than the request's. Transport failures throw URL-loading errors
// (Networking/URLLoadingError.h); an answer of any status is a response, not an error.
//
// A session with a delegate keeps it until finishTasksAndInvalidate() has been called and every
// task made has ended (or been dropped without being resumed). Sessions are shared: make one with
// URLSession::make.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "Foundation/Data.h"
#include "Foundation/URL.h"
#include "Networking/HTTPURLResponse.h"
#include "Networking/URLRequest.h"
#include "Networking/URLSessionConfiguration.h"

namespace platform {

class DispatchQueue;
class URLSessionDataDelegate;
class URLSessionDataTask;

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  static std::shared_ptr<URLSession> make(
      URLSessionConfiguration configuration,
      std::shared_ptr<URLSessionDataDelegate> delegate = nullptr,
      std::shared_ptr<DispatchQueue> delegateQueue = nullptr);
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  const URLSessionConfiguration& configuration() const { return configuration_; }
  // The queue the delegate is called on; null for a session without a delegate.
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return delegateQueue_; }

  // Sends `request` and returns the whole body with the response. Throws a URL-loading error.
  std::pair<Data, HTTPURLResponse> data(const URLRequest& request);
  // Sends `request` and writes the body to a new file in the temporary directory, which the
  // caller then owns. Throws a URL-loading error, or a FileError when the file cannot be written.
  std::pair<URL, HTTPURLResponse> download(const URLRequest& request);
  // A suspended task for `request`. Making one after finishTasksAndInvalidate() is a programming
  // error.
  std::shared_ptr<URLSessionDataTask> dataTask(const URLRequest& request);

  // Lets the tasks made so far finish, refuses new ones, and lets go of the delegate after the
  // last.
  void finishTasksAndInvalidate();

 private:
  friend class URLSessionDataTask;
  URLSession(URLSessionConfiguration configuration,
             std::shared_ptr<URLSessionDataDelegate> delegate,
             std::shared_ptr<DispatchQueue> delegateQueue);
  std::shared_ptr<URLSessionDataDelegate> delegateForTask();
  void taskDidEnd();

  const URLSessionConfiguration configuration_;
  const std::shared_ptr<DispatchQueue> delegateQueue_;

  std::mutex mutex_;
  std::shared_ptr<URLSessionDataDelegate> delegate_;
  // Tasks made and not yet ended (or dropped unstarted).
  std::size_t unfinishedTasks_ = 0;
  bool invalidated_ = false;
};

}  // namespace platform
