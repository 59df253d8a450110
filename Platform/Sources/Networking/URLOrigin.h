// URLOrigin is the scheme, host and port of an absolute URL, compared without regard to case and
// with the scheme's default port filled in, so "http://Hub:80/a" and "http://hub/b" share one.
// Credentials that follow a request (the Authorization field, a listing's next pages) stay with
// the origin they were made for.
#pragma once

#include <optional>
#include <string>

#include "Foundation/URL.h"

namespace platform {

struct URLOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = -1;       // the explicit port, else 80 for http and 443 for https, else -1

  // Nothing for a URL without a scheme or a host, such as a relative reference.
  static std::optional<URLOrigin> of(const URL& url);

  friend bool operator==(const URLOrigin&, const URLOrigin&) = default;
};

}  // namespace platform
