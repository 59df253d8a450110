// URLSessionDataDelegate receives the events of a session's data tasks: the final response
// (answered with allow or cancel), the body in order, and the end. A session calls its delegate
// on its delegate queue, one event at a time; a transfer waits while the delegate handles a
// piece of its body, so a delegate that writes to disk sets the pace of the download.
#pragma once

#include <cstdint>
#include <exception>
#include <span>

namespace platform {

class HTTPURLResponse;
class URLSessionDataTask;

enum class ResponseDisposition { cancel, allow };

class URLSessionDataDelegate {
 public:
  virtual ~URLSessionDataDelegate() = default;

  // The final response, after redirects. cancel ends the task with the cancelled error; with
  // allow its body follows, also for statuses outside 200-299.
  virtual ResponseDisposition didReceiveResponse(URLSessionDataTask& task,
                                                 const HTTPURLResponse& response);
  // The next piece of the body; `data` is valid during the call only.
  virtual void didReceiveData(URLSessionDataTask& task, std::span<const std::uint8_t> data);
  // The task has ended: `error` is null on success, else the URL-loading error (cancelled for a
  // cancelled task). task.response() tells whether a response arrived. Called once per task.
  virtual void didCompleteWithError(URLSessionDataTask& task, std::exception_ptr error);
};

}  // namespace platform
