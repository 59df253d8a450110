/*
 * Keeps the committed and ghost strings in step with a debounce timer. Operations that change the
 * text take the mutex, retire the pending timer, edit the strings and finish in report, which
 * builds the update and hands it to the callback. The timer's thread comes back through
 * timeoutFired, which takes the same mutex and commits only if its generation is still the current
 * one. The other private helpers take no lock themselves, so their caller must already hold it.
 */
#include "ASR/Shared/PunctuationCommitLayer.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

// A character is whitespace when its first scalar is, so "\r\n" and a space under a combining
// mark count.
bool isWhitespaceCharacter(std::string_view character) {
  const std::u32string scalars = platform::UnicodeText::unicodeScalars(character);
  return !scalars.empty() && platform::UnicodeText::isWhiteSpace(scalars.front());
}

platform::Clock::Duration timeoutDuration(double seconds) {
  const double nanoseconds = seconds * 1e9;
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // up as zero.
  if (!(nanoseconds > 0)) return platform::Clock::Duration::zero();
  // Converting a double beyond the integer's range is undefined, so large values are capped before
  // the cast. A timeout of 0.5 becomes 500000000.
  if (nanoseconds >= static_cast<double>(std::numeric_limits<platform::Clock::Duration::rep>::max())) {
    return platform::Clock::Duration::max();
  }
  return platform::Clock::Duration(static_cast<platform::Clock::Duration::rep>(nanoseconds));
}

platform::Date dateOf(platform::Clock::WallInstant instant) {
  return platform::Date::fromTimeIntervalSince1970(
      std::chrono::duration<double>(instant.time_since_epoch()).count());
}

}  // namespace

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::make(double debounceTimeout,
                                                                     std::set<std::string> punctuationMarks,
                                                                     bool commitOnTimeout,
                                                                     std::shared_ptr<platform::Clock> clock) {
  return std::make_shared<PunctuationCommitLayer>(Passkey{}, debounceTimeout, std::move(punctuationMarks),
                                                  commitOnTimeout, std::move(clock));
}

PunctuationCommitLayer::PunctuationCommitLayer(Passkey, double debounceTimeout,
                                               std::set<std::string> punctuationMarks, bool commitOnTimeout,
                                               std::shared_ptr<platform::Clock> clock)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      clock_(std::move(clock)) {}

PunctuationCommitLayer::~PunctuationCommitLayer() {
  // Wakes a sleeping timer so its thread ends now; it would find the layer gone anyway.
  if (debounceTask_.isValid()) debounceTask_.cancel();
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  std::lock_guard lock(mutex_);
  updateCallback_ = std::move(callback);
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
  std::lock_guard lock(mutex_);
  invalidateDebounce();
  const std::vector<std::string> characters = platform::UnicodeText::characters(text);
  std::size_t mark = characters.size();
  // Searching from the end finds the last mark, and an index equal to the size means there is
  // none. With "." and "!" as marks, "Hi. Yes! and" stops at index 7, commits "Hi. Yes! " and
  // leaves "and" as ghost text.
  for (std::size_t i = characters.size(); i-- > 0;) {
    if (punctuationMarks_.contains(characters[i])) {
      mark = i;
      break;
    }
  }
  if (mark == characters.size()) {
    ghostText_ = text;
    startDebounceTimer();
    return report(std::nullopt);
  }
  std::size_t rest = mark + 1;
  std::string whitespace;
  while (rest < characters.size() && isWhitespaceCharacter(characters[rest])) whitespace += characters[rest++];
  for (std::size_t i = 0; i <= mark; ++i) committedText_ += characters[i];
  committedText_ += whitespace.empty() ? " " : whitespace;
  ghostText_.clear();
  for (std::size_t i = rest; i < characters.size(); ++i) ghostText_ += characters[i];
  return report(CommitReason::punctuation(characters[mark]));
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
  std::lock_guard lock(mutex_);
  invalidateDebounce();
  if (!ghostText_.empty()) appendGhostToCommitted();
  return report(CommitReason::endOfUtterance());
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
  std::lock_guard lock(mutex_);
  invalidateDebounce();
  if (!ghostText_.empty()) appendGhostToCommitted();
  return report(CommitReason::manualCommit());
}

void PunctuationCommitLayer::reset() {
  std::lock_guard lock(mutex_);
  invalidateDebounce();
  committedText_.clear();
  ghostText_.clear();
  report(std::nullopt);
}

// Cancelling alone is not enough: a timer that has finished sleeping may already be waiting for
// the mutex. Raising the generation, even when no task is held, makes that timer's number stale.
void PunctuationCommitLayer::invalidateDebounce() {
  if (debounceTask_.isValid()) {
    debounceTask_.cancel();
    debounceTask_ = platform::Task();
  }
  ++debounceGeneration_;
}

void PunctuationCommitLayer::startDebounceTimer() {
  invalidateDebounce();
  // Read after the invalidation above, since an earlier number would never match. On a new layer,
  // the first unmarked partial text raises the count to 1 in processPartialText and to 2 here, so
  // its timer carries 2.
  const std::uint64_t generation = debounceGeneration_;
  const std::weak_ptr<PunctuationCommitLayer> layer = weak_from_this();
  // The interval counts from this call, not from when the timer's thread gets going.
  const platform::Clock::Instant deadline =
      platform::Clock::deadlineAfter(clock_->now(), timeoutDuration(debounceTimeout_));
  const bool commits = commitOnTimeout_;
  // The task owns a share of the clock, so it can sleep without keeping the layer alive; the layer
  // is locked only once the wait is over. When timeouts don't commit, the task still sleeps but
  // then ends without touching the layer.
  debounceTask_ = platform::Task([layer, generation, deadline, commits, clock = clock_] {
    try {
      clock->sleepUntil(deadline);
    } catch (const platform::CancellationError&) {
      return;
    }
    if (platform::Task::isCurrentCancelled() || !commits) return;
    if (const auto alive = layer.lock()) alive->timeoutFired(generation);
  });
}

void PunctuationCommitLayer::timeoutFired(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Must be tested under the mutex. If a new partial text got the lock first, the generation is
  // already past this timer's, and the newer ghost text is not committed early.
  if (platform::Task::isCurrentCancelled() || generation != debounceGeneration_) return;
  commitGhostText(CommitReason::debounceTimeout());
}

void PunctuationCommitLayer::commitGhostText(const CommitReason& reason) {
  // Unlike processEOU and manualCommit, a timeout with no ghost text, as after an empty partial
  // text, sends no update.
  if (ghostText_.empty()) return;
  appendGhostToCommitted();
  report(reason);
}

void PunctuationCommitLayer::appendGhostToCommitted() {
  // Committed "Hi" and ghost "there" join as "Hi there", while "Hi. " gets no second space. The
  // emptiness test avoids a leading space and keeps back() off an empty list.
  if (!committedText_.empty()) {
    const std::vector<std::string> characters = platform::UnicodeText::characters(committedText_);
    if (!isWhitespaceCharacter(characters.back())) committedText_ += " ";
  }
  committedText_ += ghostText_;
  ghostText_.clear();
}

// Call this after both strings have their final values, because the update copies them as they
// stand. Callback and caller receive the same contents and timestamp.
CommitLayerUpdate PunctuationCommitLayer::report(std::optional<CommitReason> reason) {
  CommitLayerUpdate update{committedText_, ghostText_, committedText_ + ghostText_, std::move(reason),
                           dateOf(clock_->wallNow())};
  if (updateCallback_) updateCallback_(update);
  return update;
}

}  // namespace sonarelle
