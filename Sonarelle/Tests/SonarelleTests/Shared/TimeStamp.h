// Checks the "[HH:mm:ss.SSS]" stamp that opens every console line of the logger.
#pragma once

#include <optional>
#include <string_view>
#include <string>

namespace sonarelle::testing {

// The rest of `line` after its opening time stamp, or nothing when it has none.
inline std::optional<std::string> afterTimeStamp(const std::string& line) {
  constexpr std::string_view kShape = "[00:00:00.000]";
  if (line.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](size_t at) { return (line[at] - '0') * 10 + (line[at + 1] - '0'); };
  if (number(1) > 23 || number(4) > 59 || number(7) > 59) return std::nullopt;
  return line.substr(kShape.size());
}

}  // namespace sonarelle::testing
