// The records of the sliding-window recogniser's token stream. Each window may take back the
// unstable tail of what it published before, so the stream is a chain of revisions: a subscriber
// holding L applies an update by cutting L to retainedTokenCount and appending its tokens; the
// first stableTokenCount tokens after that never change again.
//
// SlidingWindowTokenCursor is the producer's view of what the subscriber holds. advance() checks
// a new revision against it and finish() makes the terminal one; both leave the cursor as it was
// when they throw SlidingWindowTokenStreamError::invalidLineage.
#pragma once

#include <cstdint>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/UUID.h"

namespace sonarelle {

// Stream samples lowerBound ..< upperBound at 16 kHz, counted from the first sample streamed.
struct SampleRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

struct SlidingWindowTokenRevision {
  platform::UUID jobID{platform::UUID::Bytes{}};  // one per streaming job
  std::int64_t ordinal = 0;  // 1 for the job's first revision
  std::int64_t previousTokenCount = 0;
  std::int64_t retainedTokenCount = 0;
  std::int64_t stableTokenCount = 0;
  SampleRange window;  // what the model saw
  SampleRange center;  // what this revision is responsible for
  bool isTerminal = false;
  friend bool operator==(const SlidingWindowTokenRevision&, const SlidingWindowTokenRevision&) = default;
};

struct SlidingWindowTokenUpdate {
  std::vector<TokenTiming> tokens;  // follow the retained ones; seconds of the stream
  SlidingWindowTokenRevision revision;
  bool isConfirmed = false;  // false for the terminal update
};

struct SlidingWindowTokenCursor {
  // A fresh cursor: a new random job id, zero counts, empty ranges.
  SlidingWindowTokenCursor();

  // The revision that publishing `tokens` makes, the cursor moved past it. Throws invalidLineage
  // when the cursor is terminal, a count overflows, the counts break the lineage (previous must
  // equal count; stable ≤ retained ≤ previous; stable never falls), the window starts below 0 or
  // after the centre, the centre moves back, or a token has a start or end that is not finite,
  // negative or reversed, a confidence outside [0, 1], or a start before the token ahead of it.
  SlidingWindowTokenRevision advance(const std::vector<TokenTiming>& tokens, std::int64_t previous,
                                     std::int64_t retained, std::int64_t stable,
                                     SampleRange window, SampleRange center);
  // The terminal update: no tokens, every count the cursor's count, the last ranges. Throws
  // invalidLineage when already terminal, on overflow, for a count below the stable count, a
  // negative window or a centre outside the window.
  SlidingWindowTokenUpdate finish();

  platform::UUID jobID;
  std::int64_t ordinal = 0;
  std::int64_t count = 0;   // tokens the subscriber holds
  std::int64_t stable = 0;  // of which final
  bool isTerminal = false;
  SampleRange window;
  SampleRange center;
};

}  // namespace sonarelle
