#include "ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.h"

#include <algorithm>
#include <cstddef>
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

}  // namespace

TerminalStates terminalStates(const std::vector<std::vector<float>>& logProbs,
                              const std::vector<int>& keywordTokens, int blankId) {
  const std::size_t frames = logProbs.size();
  const bool empty = keywordTokens.empty();
  TerminalStates result{std::vector<float>(frames + 1, empty ? 0.0f : kMinusInfinity),
                        std::vector<int>(frames + 1, 0), std::vector<int>(frames + 1, 0)};
  if (empty) return result;

  const std::vector<ExpandedSymbol> states = buildExpandedSequence(keywordTokens);
  const std::size_t count = states.size();
  std::vector<bool> skips(count);
  for (std::size_t s = 0; s < count; ++s) skips[s] = maySkip(states, s);

  Row previous(count);
  Row current(count);
  previous.scores[0] = 0.0f;
  for (std::size_t e = 1; e <= frames; ++e) {
    const std::vector<float>& row = logProbs[e - 1];
    const int frame = static_cast<int>(e);
    // The keyword may begin at any frame at no cost.
    current.scores[0] = 0.0f;
    current.starts[0] = 0;
    current.ends[0] = 0;
    for (std::size_t s = 1; s < count; ++s) {
      const float stay = previous.scores[s];
      const float advance = previous.scores[s - 1];
      const float skip = skips[s] ? previous.scores[s - 2] : kMinusInfinity;
      std::size_t from = s;
      if (stay < advance) {
        from = advance < skip ? s - 2 : s - 1;
      } else if (stay < skip) {
        from = s - 2;
      }
      const float predecessor = previous.scores[from];
      if (predecessor <= kDeadThreshold) {
        current.scores[s] = kMinusInfinity;
        current.starts[s] = 0;
        current.ends[s] = 0;
        continue;
      }
      current.scores[s] = emission(states[s], row, blankId) + predecessor;
      current.starts[s] = (s == 1 && from == 0) ? frame - 1 : previous.starts[from];
      current.ends[s] = states[s].isBlank() ? previous.ends[from] : frame;
    }
    const std::size_t last = current.scores[count - 1] <= current.scores[count - 2] ? count - 2
                                                                                    : count - 1;
    result.scores[e] = current.scores[last];
    result.starts[e] = current.starts[last];
    result.ends[e] = current.ends[last];
    std::swap(previous, current);
  }
  return result;
}

int nonWildcardCount(const std::vector<int>& tokens) {
  return static_cast<int>(std::count_if(tokens.begin(), tokens.end(), [](int id) {
    return id != ContextBiasingConstants::wildcardTokenId;
  }));
}

std::vector<Hit> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                     const std::vector<int>& keywordTokens, float minScore,
                                     bool mergeOverlap, int blankId) {
  if (keywordTokens.empty() || logProbs.empty()) return {};
  const TerminalStates terminal = terminalStates(logProbs, keywordTokens, blankId);
  const int counted = nonWildcardCount(keywordTokens);
  const float divisor = counted == 0 ? 1.0f : static_cast<float>(counted);
  const std::size_t frames = logProbs.size();
  const std::size_t tokens = keywordTokens.size();
  if (frames < tokens) return {};

  const auto normalised = [&](std::size_t e) { return terminal.scores[e] / divisor; };
  const auto hitAt = [&](std::size_t e) {
    return Hit{normalised(e), terminal.starts[e], terminal.ends[e]};
  };
  std::vector<Hit> hits;
  for (std::size_t e = tokens; e <= frames; ++e) {
    const float current = normalised(e);
    const float before = e > tokens ? normalised(e - 1) : kMinusInfinity;
    const float after = e < frames ? normalised(e + 1) : kMinusInfinity;
    if (before <= current && after < current && current >= minScore) hits.push_back(hitAt(e));
  }
  if (hits.empty()) {
    float best = kMinusInfinity;
    std::size_t bestEntry = 0;
    for (std::size_t e = tokens; e <= frames; ++e) {
      if (normalised(e) > best) {
        best = normalised(e);
        bestEntry = e;
      }
    }
    if (minScore <= best) {
      hits.push_back({best, terminal.starts[bestEntry], terminal.ends[bestEntry]});
    }
  }
  return mergeOverlap ? mergeOverlappingHits(std::move(hits)) : hits;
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
