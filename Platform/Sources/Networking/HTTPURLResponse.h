// HTTPURLResponse is the status and header fields of an HTTP response, as a session reports the
// final response of a request (after redirects). Tests and transports may build one directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/URL.h"

namespace platform {

class HTTPURLResponse {
 public:
  // Fields named more than once (under any spelling) are joined into one, their values separated
  // by ", " in the order given, under the first spelling.
  HTTPURLResponse(URL url, int statusCode,
                  std::vector<std::pair<std::string, std::string>> headerFields = {});

  // The URL that answered: the last one after redirects.
  const URL& url() const { return url_; }
  int statusCode() const { return statusCode_; }

  // The value of header field `field`, whose name is compared without regard to case.
  std::optional<std::string> value(std::string_view field) const;
  const std::vector<std::pair<std::string, std::string>>& allHeaderFields() const {
    return headers_;
  }
  // The Content-Length field as a number of bytes; -1 when it is missing or not a number.
  std::int64_t expectedContentLength() const;

 private:
  URL url_;
  int statusCode_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace platform
