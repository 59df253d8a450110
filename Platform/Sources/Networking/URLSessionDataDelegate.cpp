/*
 * Supplies defaults that accept every response and ignore body and end, so a delegate overrides
 * only the events it needs and still lets transfers run through.
 */
#include "Networking/URLSessionDataDelegate.h"

namespace platform {

ResponseDisposition URLSessionDataDelegate::didReceiveResponse(URLSessionDataTask&,
                                                               const HTTPURLResponse&) {
  return ResponseDisposition::allow;
}

void URLSessionDataDelegate::didReceiveData(URLSessionDataTask&, std::span<const std::uint8_t>) {}

void URLSessionDataDelegate::didCompleteWithError(URLSessionDataTask&, std::exception_ptr) {}

}  // namespace platform
