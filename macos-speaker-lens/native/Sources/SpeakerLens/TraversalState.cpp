/*
 * Fixes the deadline at construction and turns each passed limit into flags that these methods set
 * but never clear, so a state serves one parse.
 */
#include "SpeakerLens/TraversalState.h"

#include "SpeakerLens/BlindReason.h"

namespace sablewick {

TraversalState::TraversalState(const MeetTraversalLimits& limits, const platform::Clock& clock)
    : limits(limits),
      deadline(platform::Clock::deadlineAfter(clock.now(), limits.timeout)),
      clock_(&clock) {}

bool TraversalState::checkDeadline() {
  if (clock_->now() < deadline) return false;
  timedOut = true;
  exceeded = true;
  return true;
}

bool TraversalState::chargeBytes(std::int64_t bytes) {
  byteCount += bytes;
  // Spending exactly the limit is allowed: with maxBytes 100, a total of 100 passes and 101 fails.
  if (byteCount <= limits.maxBytes) return false;
  byteLimitExceeded = true;
  exceeded = true;
  return true;
}

const char* TraversalState::limitReason() const {
  if (byteLimitExceeded) return BlindReason::byteLimit;
  if (timedOut) return BlindReason::timeout;
  return BlindReason::traversalLimit;
}

}  // namespace sablewick
