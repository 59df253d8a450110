/*
 * Stores header fields in a vector searched by case-blind name. setValue keeps at most one entry
 * per name, which is why value() can return the first match.
 */
#include "Networking/URLRequest.h"

#include <algorithm>

namespace platform {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool headerFieldNamesEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

void URLRequest::setValue(std::optional<std::string> value, std::string_view field) {
  auto found = std::find_if(headers_.begin(), headers_.end(), [&](const auto& header) {
    return headerFieldNamesEqual(header.first, field);
  });
  if (!value) {
    if (found != headers_.end()) headers_.erase(found);
    return;
  }
  if (found != headers_.end()) {
    // Only the value changes: setting "Accept" and then "ACCEPT" keeps the first spelling and the
    // field's place in the order.
    found->second = std::move(*value);
    return;
  }
  headers_.emplace_back(std::string(field), std::move(*value));
}

std::optional<std::string> URLRequest::value(std::string_view field) const {
  for (const auto& [name, value] : headers_) {
    if (headerFieldNamesEqual(name, field)) return value;
  }
  return std::nullopt;
}

}  // namespace platform
