// URLRequest is one HTTP GET as a session sends it: the URL, the header fields and the idle
// timeout. It is a plain value; a session copies it when a task starts, so changing a request
// afterwards changes nothing in flight.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/URL.h"

namespace platform {

class URLRequest {
 public:
  // The timeout of a request made without one, in seconds.
  static constexpr double kDefaultTimeoutInterval = 60;

  explicit URLRequest(URL url, double timeoutInterval = kDefaultTimeoutInterval)
      : url_(std::move(url)), timeoutInterval_(timeoutInterval) {}

  const URL& url() const { return url_; }

  // Seconds the request may go without receiving anything (while connecting or between bytes)
  // before it fails with timedOut; not a deadline for the whole transfer. Zero or less: none.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

  // Sets header field `field` to `value`, replacing an earlier value under any spelling of the
  // name; no value removes the field.
  void setValue(std::optional<std::string> value, std::string_view field);
  // The value of `field`, whose name is compared without regard to case.
  std::optional<std::string> value(std::string_view field) const;
  // The fields in the order they were first set, as name and value.
  const std::vector<std::pair<std::string, std::string>>& allHTTPHeaderFields() const {
    return headers_;
  }

 private:
  URL url_;
  double timeoutInterval_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Whether two header field names are the same name (ASCII letters compared without case).
bool headerFieldNamesEqual(std::string_view a, std::string_view b);

}  // namespace platform
