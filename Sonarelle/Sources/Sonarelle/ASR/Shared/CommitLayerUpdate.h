// CommitLayerUpdate is what the punctuation commit layer reports after every change: the text
// committed so far, the tentative tail, and why text was committed, if it was.
#pragma once

#include <optional>
#include <string>

#include "Foundation/Date.h"

namespace sonarelle {

// Why text was committed; a punctuation commit carries its mark (one character).
class CommitReason {
 public:
  enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

  static CommitReason punctuation(std::string mark) { return CommitReason(Kind::punctuation, std::move(mark)); }
  static CommitReason debounceTimeout() { return CommitReason(Kind::debounceTimeout, {}); }
  static CommitReason manualCommit() { return CommitReason(Kind::manualCommit, {}); }
  static CommitReason endOfUtterance() { return CommitReason(Kind::endOfUtterance, {}); }

  Kind kind() const { return kind_; }
  // The punctuation mark; empty for the other kinds.
  const std::string& mark() const { return mark_; }
  friend bool operator==(const CommitReason&, const CommitReason&) = default;

 private:
  CommitReason(Kind kind, std::string mark) : kind_(kind), mark_(std::move(mark)) {}
  Kind kind_;
  std::string mark_;
};

struct CommitLayerUpdate {
  std::string committedText;                     // all text committed so far
  std::string ghostText;                         // the tentative tail
  std::string totalText;                         // committedText immediately followed by ghostText
  std::optional<CommitReason> lastCommitReason;  // none after ghost text without a mark, or a reset
  platform::Date timestamp;                      // the layer clock's wall time when built
};

}  // namespace sonarelle
