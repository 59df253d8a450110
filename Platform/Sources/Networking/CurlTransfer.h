// CurlTransfer carries one request through libcurl on the calling thread, the way every task of a
// session does: it follows redirects itself (sending the Authorization field only while the
// origin stays that of the request), reports only the final response, hands over the body in
// order, enforces the request's idle timeout and stops promptly when cancelled from another
// thread. Sessions and their tasks are built on it; nothing else should need it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>

#include "Networking/HTTPURLResponse.h"
#include "Networking/URLRequest.h"
#include "Networking/URLSessionConfiguration.h"

namespace platform::detail {

class CurlTransfer {
 public:
  struct Handlers {
    // The final response, once, before any of its body; returning false cancels the transfer.
    std::function<bool(const HTTPURLResponse&)> response;
    // The next piece of the final response's body; returning false cancels the transfer.
    std::function<bool(std::span<const std::uint8_t>)> data;
  };

  struct Outcome {
    // The final response; null when the transfer failed before one arrived.
    std::shared_ptr<const HTTPURLResponse> response;
    // Null on success, else a URL-loading error (cancelled when cancel() or a handler stopped it).
    std::exception_ptr error;
  };

  CurlTransfer(URLRequest request, URLSessionConfiguration configuration);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Runs the request to its end. Call it once. Handlers run on the calling thread.
  Outcome run(const Handlers& handlers);
  // Stops the transfer from any thread; run() then ends with cancelled, and a run() that has not
  // started ends so at once.
  void cancel();

  // The most redirects followed before a request fails with httpTooManyRedirects.
  static constexpr int kMaximumRedirects = 16;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::detail
