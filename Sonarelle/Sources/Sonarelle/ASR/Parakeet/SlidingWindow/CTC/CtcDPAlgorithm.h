// CtcDPAlgorithm finds where, in a sequence of CTC log-probabilities, a keyword given as token ids
// was most likely spoken: a Viterbi search over the keyword's CTC states (each token with optional
// blanks around it) that may begin at any frame at no cost and end at any frame. The id −1 is a
// wildcard that matches one or more frames of anything at no cost.
//
// Log-probabilities are one row per frame (T rows), one natural-log probability per class; the
// blank's class is passed explicitly. Frame indices are 0-based and end frames exclusive. "Minus
// infinity" here is the most negative finite Float32 (−3.4028235e38), so scores stay finite.
//
// Pure functions: no state, no errors, callable from any thread at once.
#pragma once

#include <span>
#include <vector>

namespace sonarelle::CtcDPAlgorithm {

// The score that marks an end no alignment reaches.
inline constexpr float kMinusInfinity = -3.4028235e38f;

// For each e = 0 … T (frames consumed), the best alignment of the whole keyword whose last frame
// is e − 1: its raw summed log-probability, its first token frame and one past its last token or
// wildcard frame. Entry 0 of a non-empty keyword scores kMinusInfinity, as does any end no
// alignment reaches.
struct TerminalStates {
  std::vector<float> scores;
  std::vector<int> starts;
  std::vector<int> ends;
};

// One occurrence: the score divided by the keyword's non-wildcard token count (1 for a keyword of
// wildcards only), its first frame and one past its last frame.
struct Hit {
  float score = 0;
  int startFrame = 0;
  int endFrame = 0;

  friend bool operator==(const Hit&, const Hit&) = default;
};

// terminalStates runs the search; every array has T + 1 entries. An empty keyword scores 0
// everywhere with starts and ends 0. A token id outside a row makes every path through it dead;
// a blank id outside a row makes blank frames free. Repeated tokens need a blank frame between
// them; a wildcard may follow a token directly. Ties between predecessors favour staying, then
// advancing, then skipping a blank; ties at the end favour the last token over the trailing
// blank. Time T × (2K + 1), memory two rows of states.
TerminalStates terminalStates(const std::vector<std::vector<float>>& logProbs,
                              const std::vector<int>& keywordTokens, int blankId);

// nonWildcardCount counts the ids other than −1.
int nonWildcardCount(const std::vector<int>& tokens);

// ctcWordSpotMultiple returns the occurrences of the keyword: every end e = K … T whose per-token
// score is a local maximum (at least the previous entry, above the next; on a plateau only its
// last entry) and at least `minScore`; when there is none, the single best end if it reaches
// `minScore`. With `mergeOverlap` the hits are ordered by start frame (stable) and overlapping or
// touching ones merge into one with the better score, that hit's start (the earlier one's on a
// tie) and the later end. No hits for an empty keyword, no frames or fewer frames than tokens.
std::vector<Hit> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                     const std::vector<int>& keywordTokens, float minScore,
                                     bool mergeOverlap, int blankId);

// A keyword to spot and its minScore.
struct Keyword {
  const std::vector<int>* tokens;
  float minScore;
};

// ctcWordSpotEach is ctcWordSpotMultiple of every keyword, the same hits in the same order, one
// list a keyword; the keywords' searches advance together, a frame at a time, so that each row is
// read once and the time stays linear in the frames however many keywords share them.
std::vector<std::vector<Hit>> ctcWordSpotEach(const std::vector<std::vector<float>>& logProbs,
                                              std::span<const Keyword> keywords,
                                              bool mergeOverlap, int blankId);

// mergeOverlappingHits is the merge ctcWordSpotMultiple applies: a stable sort by start frame,
// then a sweep in which a hit that starts at or before the previous one's end joins it.
std::vector<Hit> mergeOverlappingHits(std::vector<Hit> hits);

}  // namespace sonarelle::CtcDPAlgorithm
