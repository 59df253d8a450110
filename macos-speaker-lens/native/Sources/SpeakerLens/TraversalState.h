// TraversalState is the budget one parse spends on an accessibility tree: node visits, text bytes
// and a deadline on the monotonic clock, with flags that say which limit ended the walk. Each
// parser charges visits in its own way (its `record` function); all of them walk alike.
#pragma once

#include <cstdint>
#include <memory>

#include "Concurrency/Clock.h"
#include "SpeakerLens/AXNode.h"
#include "SpeakerLens/MeetTraversalLimits.h"

namespace sablewick {

struct TraversalState {
  // The deadline is `clock`'s now plus limits.timeout. `clock` must outlive the state.
  TraversalState(const MeetTraversalLimits& limits, const platform::Clock& clock);

  MeetTraversalLimits limits;
  platform::Clock::Instant deadline;
  std::int64_t nodeCount = 0;
  std::int64_t byteCount = 0;
  // Once set, every walk stops.
  bool exceeded = false;
  bool byteLimitExceeded = false;
  bool timedOut = false;

  // Reads the clock; at or past the deadline sets timedOut and exceeded. True when it did.
  bool checkDeadline();
  // Adds `bytes`; beyond maxBytes sets byteLimitExceeded and exceeded. True when it did.
  bool chargeBytes(std::int64_t bytes);
  bool isWithinDepthAndNodes(std::int64_t depth) const {
    return depth <= limits.maxDepth && nodeCount <= limits.maxNodes;
  }
  // The blind reason for a walk that passed a limit: "byteLimit", else "timeout", else
  // "traversalLimit".
  const char* limitReason() const;

 private:
  const platform::Clock* clock_;
};

// Charges one visit of a node at `depth` below the walk's root.
using TraversalRecord = void (*)(TraversalState& state, const AXNode& node, std::int64_t depth);

// Depth first, children in order: records `node`, visits it, then walks each child one level
// deeper. Stops as soon as the state is exceeded; a node whose record passes a limit is not
// visited. `visit` takes the node's shared reference, so it may keep the node.
template <typename Visit>
void walk(const std::shared_ptr<const AXNode>& node, std::int64_t depth, TraversalState& state,
          TraversalRecord record, Visit&& visit) {
  if (state.exceeded) return;
  record(state, *node, depth);
  if (state.exceeded) return;
  visit(node);
  if (state.exceeded) return;
  for (const auto& child : node->axChildren()) {
    walk(child, depth + 1, state, record, visit);
    if (state.exceeded) return;
  }
}

}  // namespace sablewick
