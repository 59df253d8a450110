// TokenStreamJoin joins the token lists of two overlapping windows at the longest run of tokens
// the end of the first and the start of the second share (a longest common substring, found by
// dynamic programming over the tail in the outer loop and the head in the inner one). Canary and
// Cohere join their windows here; each keeps its own rule for equal runs and for what stays.
#pragma once

#include <vector>

namespace sonarelle::TokenStreamJoin {

enum class Rule {
  // Of equally long runs the first found wins (earliest in the tail, then in the head). The whole
  // prefix stays, prefix tokens after the run too; the suffix follows from just after the run.
  wholePrefix,
  // Of equally long runs the one ending latest in the tail wins (then the earliest in the head).
  // The prefix ends with the run and the suffix follows from just after it, kept once, but only
  // when what this drops of the tail and the head together fits in `windowTokens`.
  runKeptOnce,
};

// merge joins `prefix` and `suffix` at the longest run common to the last `windowTokens` tokens
// of `prefix` and the first `windowTokens` of `suffix` (all of a shorter list; none for a
// negative count), as `rule` says. A run shorter than `minMatch`, or none, gives `prefix`
// followed by the whole `suffix`; an empty side gives the other.
std::vector<int> merge(const std::vector<int>& prefix, const std::vector<int>& suffix,
                       int windowTokens, int minMatch, Rule rule);

}  // namespace sonarelle::TokenStreamJoin
