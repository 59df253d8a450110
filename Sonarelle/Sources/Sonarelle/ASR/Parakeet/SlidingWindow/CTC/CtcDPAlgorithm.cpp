#include "ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"

namespace sonarelle::CtcDPAlgorithm {

namespace {

// A predecessor at or below half of minus infinity leaves its successor dead.
constexpr float kDeadThreshold = -1.7014117e38f;

struct ExpandedSymbol {
  enum class Kind { token, blank, wildcard };
  Kind kind;
  int id = 0;  // for tokens

  bool isBlank() const { return kind == Kind::blank; }
  bool isWildcard() const { return kind == Kind::wildcard; }
  bool isToken() const { return kind == Kind::token; }
};

// Blank, symbol 1, blank, …, symbol K, blank: 2K + 1 states.
std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<int>& tokens) {
  std::vector<ExpandedSymbol> states;
  states.reserve(2 * tokens.size() + 1);
  states.push_back({ExpandedSymbol::Kind::blank});
  for (const int id : tokens) {
    if (id == ContextBiasingConstants::wildcardTokenId) {
      states.push_back({ExpandedSymbol::Kind::wildcard});
    } else {
      states.push_back({ExpandedSymbol::Kind::token, id});
    }
    states.push_back({ExpandedSymbol::Kind::blank});
  }
  return states;
}

float emission(const ExpandedSymbol& symbol, const std::vector<float>& row, int blankId) {
  const auto inRow = [&row](int id) { return id >= 0 && static_cast<std::size_t>(id) < row.size(); };
  switch (symbol.kind) {
    case ExpandedSymbol::Kind::token:
      return inRow(symbol.id) ? row[static_cast<std::size_t>(symbol.id)] : kMinusInfinity;
    case ExpandedSymbol::Kind::wildcard:
      return 0.0f;
    case ExpandedSymbol::Kind::blank:
      return inRow(blankId) ? row[static_cast<std::size_t>(blankId)] : 0.0f;
  }
  return kMinusInfinity;
}

// Whether state s may be entered from s − 2, passing over the blank between them: a token after a
// wildcard or a different token, or a wildcard after anything but a wildcard.
bool maySkip(const std::vector<ExpandedSymbol>& states, std::size_t s) {
  if (s < 2) return false;
  const ExpandedSymbol& to = states[s];
  const ExpandedSymbol& from = states[s - 2];
  if (to.isToken()) return from.isWildcard() || (from.isToken() && from.id != to.id);
  if (to.isWildcard()) return !from.isWildcard();
  return false;
}

struct Row {
  std::vector<float> scores;
  std::vector<int> starts;
  std::vector<int> ends;

  explicit Row(std::size_t size) : scores(size, kMinusInfinity), starts(size, 0), ends(size, 0) {}
};

// The best whole-keyword alignment ending at one entry.
struct End {
  float score;
  int start;
  int end;
};

// One non-empty keyword's search, a frame at a time.
class Search {
 public:
  explicit Search(const std::vector<int>& keywordTokens)
      : states_(buildExpandedSequence(keywordTokens)),
        skips_(states_.size()),
        previous_(states_.size()),
        current_(states_.size()) {
    for (std::size_t s = 0; s < states_.size(); ++s) skips_[s] = maySkip(states_, s);
    previous_.scores[0] = 0.0f;
  }

  // Consumes `row`, the frame before entry `frame`, and returns that entry.
  End step(const std::vector<float>& row, int frame, int blankId) {
    const std::size_t count = states_.size();
    // The keyword may begin at any frame at no cost.
    current_.scores[0] = 0.0f;
    current_.starts[0] = 0;
    current_.ends[0] = 0;
    for (std::size_t s = 1; s < count; ++s) {
      const float stay = previous_.scores[s];
      const float advance = previous_.scores[s - 1];
      const float skip = skips_[s] ? previous_.scores[s - 2] : kMinusInfinity;
      std::size_t from = s;
      if (stay < advance) {
        from = advance < skip ? s - 2 : s - 1;
      } else if (stay < skip) {
        from = s - 2;
      }
      const float predecessor = previous_.scores[from];
      if (predecessor <= kDeadThreshold) {
        current_.scores[s] = kMinusInfinity;
        current_.starts[s] = 0;
        current_.ends[s] = 0;
        continue;
      }
      current_.scores[s] = emission(states_[s], row, blankId) + predecessor;
      current_.starts[s] = (s == 1 && from == 0) ? frame - 1 : previous_.starts[from];
      current_.ends[s] = states_[s].isBlank() ? previous_.ends[from] : frame;
    }
    const std::size_t last = current_.scores[count - 1] <= current_.scores[count - 2] ? count - 2
                                                                                      : count - 1;
    const End found{current_.scores[last], current_.starts[last], current_.ends[last]};
    std::swap(previous_, current_);
    return found;
  }

 private:
  std::vector<ExpandedSymbol> states_;
  std::vector<bool> skips_;
  Row previous_;
  Row current_;
};

// ctcWordSpotMultiple's choice of ends, given the entries 1 … T in order: an entry is decided
// once the next one is known.
class HitFinder {
 public:
  HitFinder(std::size_t tokens, float divisor, float minScore)
      : tokens_(tokens), divisor_(divisor), minScore_(minScore) {}

  void add(std::size_t entry, End end) {
    if (entry < tokens_) return;
    const float score = end.score / divisor_;
    float before = kMinusInfinity;
    if (candidate_) {
      decide(score);
      before = candidate_->score;
    }
    candidate_ = Hit{score, end.start, end.end};
    before_ = before;
    if (score > best_.score) best_ = *candidate_;
  }

  std::vector<Hit> finish() {
    if (candidate_) decide(kMinusInfinity);
    // Entry 0 (start and end 0) stands while no later entry beats minus infinity.
    if (hits_.empty() && minScore_ <= best_.score) hits_.push_back(best_);
    return std::move(hits_);
  }

 private:
  void decide(float after) {
    const float current = candidate_->score;
    if (before_ <= current && after < current && current >= minScore_) hits_.push_back(*candidate_);
  }

  std::size_t tokens_;
  float divisor_;
  float minScore_;
  std::optional<Hit> candidate_;  // the last entry added, undecided
  float before_ = kMinusInfinity;  // the entry before it, minus infinity at K
  Hit best_{kMinusInfinity, 0, 0};
  std::vector<Hit> hits_;
};

// Frames every keyword's search reads while they are in the cache: a pass per keyword over a
// long recording's rows would fetch them from memory once per keyword.
constexpr std::size_t kBlockFrames = 64;

}  // namespace

TerminalStates terminalStates(const std::vector<std::vector<float>>& logProbs,
                              const std::vector<int>& keywordTokens, int blankId) {
  const std::size_t frames = logProbs.size();
  const bool empty = keywordTokens.empty();
  TerminalStates result{std::vector<float>(frames + 1, empty ? 0.0f : kMinusInfinity),
                        std::vector<int>(frames + 1, 0), std::vector<int>(frames + 1, 0)};
  if (empty) return result;
  Search search(keywordTokens);
  for (std::size_t e = 1; e <= frames; ++e) {
    const End end = search.step(logProbs[e - 1], static_cast<int>(e), blankId);
    result.scores[e] = end.score;
    result.starts[e] = end.start;
    result.ends[e] = end.end;
  }
  return result;
}

int nonWildcardCount(const std::vector<int>& tokens) {
  return static_cast<int>(std::count_if(tokens.begin(), tokens.end(), [](int id) {
    return id != ContextBiasingConstants::wildcardTokenId;
  }));
}

std::vector<std::vector<Hit>> ctcWordSpotEach(const std::vector<std::vector<float>>& logProbs,
                                              std::span<const Keyword> keywords,
                                              bool mergeOverlap, int blankId) {
  std::vector<std::vector<Hit>> hits(keywords.size());
  const std::size_t frames = logProbs.size();
  std::vector<std::size_t> searched;
  std::vector<Search> searches;
  std::vector<HitFinder> finders;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const std::vector<int>& tokens = *keywords[k].tokens;
    if (tokens.empty() || frames == 0 || frames < tokens.size()) continue;
    const int counted = nonWildcardCount(tokens);
    searched.push_back(k);
    searches.emplace_back(tokens);
    finders.emplace_back(tokens.size(), counted == 0 ? 1.0f : static_cast<float>(counted),
                         keywords[k].minScore);
  }
  for (std::size_t first = 1; first <= frames; first += kBlockFrames) {
    const std::size_t last = std::min(frames, first + kBlockFrames - 1);
    for (std::size_t i = 0; i < searches.size(); ++i) {
      for (std::size_t e = first; e <= last; ++e) {
        finders[i].add(e, searches[i].step(logProbs[e - 1], static_cast<int>(e), blankId));
      }
    }
  }
  for (std::size_t i = 0; i < searched.size(); ++i) {
    std::vector<Hit> found = finders[i].finish();
    hits[searched[i]] = mergeOverlap ? mergeOverlappingHits(std::move(found)) : std::move(found);
  }
  return hits;
}

std::vector<Hit> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                     const std::vector<int>& keywordTokens, float minScore,
                                     bool mergeOverlap, int blankId) {
  const Keyword keyword{&keywordTokens, minScore};
  return std::move(ctcWordSpotEach(logProbs, std::span(&keyword, 1), mergeOverlap, blankId).front());
}

std::vector<Hit> mergeOverlappingHits(std::vector<Hit> hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.startFrame < b.startFrame; });
  std::vector<Hit> merged;
  for (const Hit& candidate : hits) {
    if (merged.empty() || merged.back().endFrame < candidate.startFrame) {
      merged.push_back(candidate);
      continue;
    }
    // Touching hits merge too; the start follows the better score.
    Hit& last = merged.back();
    const bool candidateBetter = candidate.score > last.score;
    last = Hit{candidateBetter ? candidate.score : last.score,
               candidateBetter ? candidate.startFrame : last.startFrame,
               std::max(last.endFrame, candidate.endFrame)};
  }
  return merged;
}

}  // namespace sonarelle::CtcDPAlgorithm
