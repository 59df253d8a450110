/*
 * Keeps the producer's token counts in step with the revisions it sends. Both operations make
 * their checks first, build the record from the old state with the next ordinal, and only then
 * write the members, so a failed check leaves the cursor unchanged. advance() moves the counts and
 * ranges on; finish() sets the terminal flag, after which either call throws.
 */
#include <cmath>
#include <limits>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenRevision.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"

namespace sonarelle {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

void require(bool condition) {
  if (!condition) {
    throw SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Kind::invalidLineage);
  }
}

bool tokensAreOrderly(const std::vector<TokenTiming>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenTiming& token = tokens[i];
    if (!std::isfinite(token.startTime) || !std::isfinite(token.endTime)) return false;
    if (!(token.startTime >= 0 && token.startTime <= token.endTime)) return false;
    // A NaN would pass both range comparisons, so the finite test is needed as well.
    if (!std::isfinite(token.confidence) || token.confidence < 0 || token.confidence > 1) return false;
  }
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].startTime < tokens[i - 1].startTime) return false;
  }
  return true;
}

}  // namespace

SlidingWindowTokenCursor::SlidingWindowTokenCursor() : jobID(platform::UUID::random()) {}

SlidingWindowTokenRevision SlidingWindowTokenCursor::advance(const std::vector<TokenTiming>& tokens,
                                                              std::int64_t previous,
                                                              std::int64_t retained,
                                                              std::int64_t stable,
                                                              SampleRange newWindow,
                                                              SampleRange newCenter) {
  const auto added = static_cast<std::int64_t>(tokens.size());
  require(!isTerminal);
  // Written as a subtraction because retained + added could itself overflow; the sums below rely
  // on this check.
  require(retained <= kMax - added);
  require(ordinal < kMax);
  require(previous == count);
  // Final tokens cannot be taken back. With count 10 and stable 6, a window may retain 6 to 10
  // tokens; retaining 8 and adding 3 makes the count 11 and allows a new stable count of 6 to 11.
  require(retained >= this->stable);
  require(previous >= retained);
  require(stable >= this->stable);
  require(retained + added >= stable);
  require(newWindow.lowerBound >= 0);
  require(newCenter.lowerBound >= newWindow.lowerBound);
  require(newCenter.lowerBound >= center.lowerBound && newCenter.upperBound >= center.upperBound);
  require(tokensAreOrderly(tokens));

  const SlidingWindowTokenRevision revision{jobID,     ordinal + 1, previous, retained, stable,
                                            newWindow, newCenter,   false};
  ordinal += 1;
  count = retained + added;
  this->stable = stable;
  isTerminal = false;
  window = newWindow;
  center = newCenter;
  return revision;
}

SlidingWindowTokenUpdate SlidingWindowTokenCursor::finish() {
  require(!isTerminal);
  require(ordinal < kMax);
  require(count >= stable);
  require(window.lowerBound >= 0);
  require(center.lowerBound >= window.lowerBound && center.upperBound <= window.upperBound);
  // Nothing is cut or added, so the unstable tail becomes final as it stands: count 11 with stable
  // 9 gives 11 for all three counts.
  SlidingWindowTokenUpdate update{{}, {jobID, ordinal + 1, count, count, count, window, center, true}, false};
  ordinal += 1;
  stable = count;
  isTerminal = true;
  return update;
}

}  // namespace sonarelle
