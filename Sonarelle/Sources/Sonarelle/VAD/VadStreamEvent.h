// VadStreamEvent is a speech boundary found in a live stream: where speech starts or ends, as a
// stream sample index and, when the caller asked for seconds, as a rounded time.
#pragma once

#include <cstdint>
#include <optional>

namespace sonarelle {

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };

  Kind kind = Kind::speechStart;
  std::int64_t sampleIndex = 0;
  std::optional<double> time;  // seconds, only when asked for

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }

  friend bool operator==(const VadStreamEvent&, const VadStreamEvent&) = default;
};

}  // namespace sonarelle
