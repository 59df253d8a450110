// PunctuationCommitLayer splits the partial text of a streaming recogniser into committed text,
// which no longer changes, and ghost text, which is still tentative. Text is committed up to the
// last punctuation mark of each partial text, when no partial text has come for the debounce
// interval (when the layer commits on timeout), on a manual commit and at the end of an
// utterance. Characters are grapheme clusters; whitespace is the Unicode White_Space set.
//
// Each call appends what it commits: the layer never compares a partial text with text it
// committed before, so callers pass only the text that is new since the last commit (the same
// punctuated text passed twice is committed twice).
//
// Threading: the layer is an actor held by std::shared_ptr; every operation takes its lock. The
// update callback runs with that lock held, on the calling thread or the debounce timer's, and
// must not call back into the layer. The timer is a task that sleeps on the layer's clock and
// holds only a weak reference, so a layer released meanwhile is never called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ASR/Shared/CommitLayerUpdate.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Task.h"

namespace sonarelle {

class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
  struct Passkey {};

 public:
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

  // `debounceTimeout` in seconds (negative or NaN count as 0, too large as the longest wait);
  // `punctuationMarks` are single characters.
  static std::shared_ptr<PunctuationCommitLayer> make(double debounceTimeout,
                                                      std::set<std::string> punctuationMarks,
                                                      bool commitOnTimeout,
                                                      std::shared_ptr<platform::Clock> clock = platform::Clock::real());
  PunctuationCommitLayer(Passkey, double debounceTimeout, std::set<std::string> punctuationMarks,
                         bool commitOnTimeout, std::shared_ptr<platform::Clock> clock);
  ~PunctuationCommitLayer();
  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  // processPartialText commits `text` up to and including its last mark, followed by the
  // whitespace after the mark (or one space when there is none); the rest becomes the ghost
  // text. Without a mark the whole text becomes the ghost text and the debounce timer starts.
  CommitLayerUpdate processPartialText(const std::string& text);
  // processEOU and manualCommit commit the ghost text (after one space when the committed text
  // does not end in whitespace) and report, even when there was nothing to commit.
  CommitLayerUpdate processEOU();
  CommitLayerUpdate manualCommit();
  // reset empties both texts and reports an update without a reason.
  void reset();
  void setUpdateCallback(UpdateCallback callback);

  double debounceTimeout() const { return debounceTimeout_; }
  bool commitOnTimeout() const { return commitOnTimeout_; }
  const std::set<std::string>& punctuationMarks() const { return punctuationMarks_; }

 private:
  void invalidateDebounce();
  void startDebounceTimer();
  void timeoutFired(std::uint64_t generation);
  void commitGhostText(const CommitReason& reason);
  void appendGhostToCommitted();
  CommitLayerUpdate report(std::optional<CommitReason> reason);

  const double debounceTimeout_;
  const std::set<std::string> punctuationMarks_;
  const bool commitOnTimeout_;
  const std::shared_ptr<platform::Clock> clock_;
  std::string committedText_;
  std::string ghostText_;
  platform::Task debounceTask_;
  std::uint64_t debounceGeneration_ = 0;
  UpdateCallback updateCallback_;
  std::mutex mutex_;
};

}  // namespace sonarelle
