#include "Networking/URLOrigin.h"

#include "Foundation/UnicodeText.h"

namespace platform {

std::optional<URLOrigin> URLOrigin::of(const URL& url) {
  if (!url.scheme() || !url.host()) return std::nullopt;
  URLOrigin origin{UnicodeText::lowercased(*url.scheme()), UnicodeText::lowercased(*url.host()),
                   -1};
  if (std::optional<int> port = url.port()) {
    origin.port = *port;
  } else if (origin.scheme == "http") {
    origin.port = 80;
  } else if (origin.scheme == "https") {
    origin.port = 443;
  }
  return origin;
}

}  // namespace platform
