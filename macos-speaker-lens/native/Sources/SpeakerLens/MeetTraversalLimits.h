// MeetTraversalLimits bounds one adapter's walk over an accessibility tree, so that a huge or
// unresponsive window costs a bounded amount of work per poll. A walk that passes a limit ends
// the parse with the blind reason "traversalLimit", "byteLimit" or "timeout".
#pragma once

#include <chrono>
#include <cstdint>

namespace sablewick {

struct MeetTraversalLimits {
  // Depth below the walk's root; a node at exactly maxDepth is still visited.
  std::int64_t maxDepth = 40;
  // Node visits, counting a node again each time a later walk visits it.
  std::int64_t maxNodes = 5000;
  // UTF-8 bytes of node text (see axTextByteCount).
  std::int64_t maxBytes = 65536;
  std::int64_t maxParticipants = 200;
  // On the monotonic clock, from the start of the parse (for Zoom, of each window's walk).
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(200);

  friend bool operator==(const MeetTraversalLimits&, const MeetTraversalLimits&) = default;
};

}  // namespace sablewick
