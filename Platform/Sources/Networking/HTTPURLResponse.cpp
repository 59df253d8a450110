/*
 * Keeps the header fields of a response in a form where each name occurs once. The constructor
 * merges repeats, so value() can stop at its first match, and expectedContentLength() reads its
 * text through value().
 */
#include "Networking/HTTPURLResponse.h"

#include <charconv>

#include "Networking/URLRequest.h"

namespace platform {

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode,
                                 std::vector<std::pair<std::string, std::string>> headerFields)
    : url_(std::move(url)), statusCode_(statusCode) {
  for (auto& [name, value] : headerFields) {
    bool joined = false;
    for (auto& [existingName, existingValue] : headers_) {
      if (!headerFieldNamesEqual(existingName, name)) continue;
      existingValue += ", " + value;
      joined = true;
      break;
    }
    if (!joined) headers_.emplace_back(std::move(name), std::move(value));
  }
}

std::optional<std::string> HTTPURLResponse::value(std::string_view field) const {
  for (const auto& [name, value] : headers_) {
    if (headerFieldNamesEqual(name, field)) return value;
  }
  return std::nullopt;
}

std::int64_t HTTPURLResponse::expectedContentLength() const {
  std::optional<std::string> text = value("Content-Length");
  if (!text || text->empty()) return -1;
  std::int64_t length = -1;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  // The whole text must be one non-negative number that fits 64 bits. Two fields of "5" were
  // joined to "5, 5", where parsing stops at the comma, so the result is -1.
  if (error != std::errc() || end != text->data() + text->size() || length < 0) return -1;
  return length;
}

}  // namespace platform
