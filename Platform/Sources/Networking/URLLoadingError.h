// The errors of the URL-loading layer: platform::Error objects in kURLErrorDomain whose codes
// (platform::URLError) tell callers what failed, so retry rules can sort them (a timeout or a
// lost connection is worth another attempt, a cancellation is not).
#pragma once

#include "Foundation/Error.h"

namespace platform {

// The error of URL-loading code `code`, with the platform's description of it.
Error urlLoadingError(long code);

namespace detail {

// The URL-loading code of a failed libcurl transfer: `curlCode` is its CURLcode, `osErrno` the
// errno of the failing socket call (0 when none).
long urlErrorCodeForCurlFailure(int curlCode, int osErrno);

}  // namespace detail

}  // namespace platform
