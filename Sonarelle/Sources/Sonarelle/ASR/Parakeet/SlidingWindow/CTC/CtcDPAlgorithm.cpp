#include "ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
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

// The best whole-keyword alignment ending at one entry.
struct End {
  float score;
  int start;
  int end;
};

// States (and keywords) go through the loops below a vector at a time, in the compiler's portable
// vectors, the choices as lane masks: eight lanes where the processor has AVX2, four otherwise.
// Rows are read and written through packed views, which need no alignment and may alias the
// rows' elements. The two widths are spelled out: a vector size that depends on a template
// parameter loses its attribute.
struct NarrowLanes {
  using Floats = float __attribute__((vector_size(16)));
  using Ints = int __attribute__((vector_size(16)));
  struct __attribute__((packed, may_alias)) FloatView {
    Floats lanes;
  };
  struct __attribute__((packed, may_alias)) IntView {
    Ints lanes;
  };
  static constexpr std::size_t count = 4;
};

struct WideLanes {
  using Floats = float __attribute__((vector_size(32)));
  using Ints = int __attribute__((vector_size(32)));
  struct __attribute__((packed, may_alias)) FloatView {
    Floats lanes;
  };
  struct __attribute__((packed, may_alias)) IntView {
    Ints lanes;
  };
  static constexpr std::size_t count = 8;
};

template <typename L>
const typename L::FloatView& at(const float* from) {
  return *reinterpret_cast<const typename L::FloatView*>(from);
}
template <typename L>
const typename L::IntView& at(const int* from) {
  return *reinterpret_cast<const typename L::IntView*>(from);
}
template <typename L>
typename L::FloatView& at(float* to) {
  return *reinterpret_cast<typename L::FloatView*>(to);
}
template <typename L>
typename L::IntView& at(int* to) {
  return *reinterpret_cast<typename L::IntView*>(to);
}

// Arrays are padded to a whole number of the widest vectors.
constexpr std::size_t kLanes = WideLanes::count;

bool hasWideLanes() {
  static const bool present = __builtin_cpu_supports("avx2");
  return present;
}

// The searches of several keywords side by side, a frame at a time: every keyword's states lie in
// one run of arrays (two spare states first, spare states last to fill the lanes), so that one
// branch-free loop advances them all. A state reads its own and the two states before it; a
// keyword's first state is reset after the loop, so what it read of the keyword before does not
// matter, and a state that may not skip ignores what it read two states back.
class Searches {
 public:
  explicit Searches(std::span<const std::vector<int>* const> keywords) {
    std::size_t states = 0;
    for (const std::vector<int>* tokens : keywords) states += 2 * tokens->size() + 1;
    const std::size_t count = kSpare + (states + kLanes - 1) / kLanes * kLanes;
    symbols_.reserve(count);
    skips_.reserve(count);
    blanks_.reserve(count);
    firsts_.reserve(count);
    for (std::size_t s = 0; s < kSpare; ++s) pushState({ExpandedSymbol::Kind::blank}, false, false);
    for (const std::vector<int>* tokens : keywords) {
      const std::vector<ExpandedSymbol> expanded = buildExpandedSequence(*tokens);
      origins_.push_back(symbols_.size());
      for (std::size_t s = 0; s < expanded.size(); ++s) pushState(expanded[s], maySkip(expanded, s), s == 1);
      trailing_.push_back(symbols_.size() - 1);
    }
    while (symbols_.size() < count) pushState({ExpandedSymbol::Kind::blank}, false, false);
    for (std::vector<float>* scores : {&previousScores_, &currentScores_, &emissions_}) {
      scores->assign(count, kMinusInfinity);
    }
    for (std::vector<int>* frames : {&previousStarts_, &previousEnds_, &currentStarts_, &currentEnds_}) {
      frames->assign(count, 0);
    }
    for (const std::size_t origin : origins_) previousScores_[origin] = 0.0f;
  }

  // Consumes `row`, the frame before entry `frame`, in every keyword.
  void step(const std::vector<float>& row, int frame, int blankId) {
    emit(row, blankId);
    if (hasWideLanes()) {
      stepWide(frame);
    } else {
      stepIn<NarrowLanes>(frame);
    }
    // The keyword may begin at any frame at no cost.
    for (const std::size_t origin : origins_) {
      currentScores_[origin] = 0.0f;
      currentStarts_[origin] = 0;
      currentEnds_[origin] = 0;
    }
    std::swap(previousScores_, currentScores_);
    std::swap(previousStarts_, currentStarts_);
    std::swap(previousEnds_, currentEnds_);
  }

  // The entry keyword `k` reached at the last step: its last symbol, unless the trailing blank
  // scores higher.
  End end(std::size_t k) const {
    const std::size_t trailing = trailing_[k];
    const std::size_t last = previousScores_[trailing] <= previousScores_[trailing - 1] ? trailing - 1 : trailing;
    return {previousScores_[last], previousStarts_[last], previousEnds_[last]};
  }

 private:
  static constexpr std::size_t kSpare = 2;

  void pushState(ExpandedSymbol symbol, bool skip, bool first) {
    symbols_.push_back(symbol);
    skips_.push_back(skip ? -1 : 0);
    blanks_.push_back(symbol.isBlank() ? -1 : 0);
    firsts_.push_back(first ? -1 : 0);
  }

  __attribute__((target("avx2"))) void stepWide(int frame) { stepIn<WideLanes>(frame); }

  template <typename L>
  [[gnu::always_inline]] inline void stepIn(int frame) {
    using Floats = typename L::Floats;
    using Ints = typename L::Ints;
    const std::size_t count = symbols_.size();
    const float* previous = previousScores_.data();
    const int* previousStarts = previousStarts_.data();
    const int* previousEnds = previousEnds_.data();
    const float* emissions = emissions_.data();
    const int* skipMasks = skips_.data();
    const int* blankMasks = blanks_.data();
    const int* firstMasks = firsts_.data();
    float* current = currentScores_.data();
    int* currentStarts = currentStarts_.data();
    int* currentEnds = currentEnds_.data();
    // Subtracting zeros keeps every value as it is, −0 included.
    const Floats minusInfinity = kMinusInfinity - Floats{};
    const Floats deadThreshold = kDeadThreshold - Floats{};
    const Floats blankEmission = blankEmission_ - Floats{};
    const Ints frames = frame - Ints{};
    const Ints startHere = (frame - 1) - Ints{};
    for (std::size_t s = kSpare; s < count; s += L::count) {
      const Floats stay = at<L>(previous + s).lanes;
      const Floats advance = at<L>(previous + s - 1).lanes;
      const Floats skip = at<L>(skipMasks + s).lanes != 0 ? at<L>(previous + s - 2).lanes : minusInfinity;
      // Ties favour staying, then advancing, then skipping.
      const Ints advances = stay < advance;
      const Floats near = advances ? advance : stay;
      const Ints nearStart = advances ? at<L>(previousStarts + s - 1).lanes : at<L>(previousStarts + s).lanes;
      const Ints nearEnd = advances ? at<L>(previousEnds + s - 1).lanes : at<L>(previousEnds + s).lanes;
      const Ints skips = near < skip;
      const Floats predecessor = skips ? skip : near;
      Ints start = skips ? at<L>(previousStarts + s - 2).lanes : nearStart;
      Ints end = skips ? at<L>(previousEnds + s - 2).lanes : nearEnd;
      // Entering the first symbol from the keyword's start begins the keyword at this frame.
      start = (at<L>(firstMasks + s).lanes & advances) != 0 ? startHere : start;
      const Ints blank = at<L>(blankMasks + s).lanes;
      end = blank != 0 ? end : frames;
      const Floats emission = blank != 0 ? blankEmission : at<L>(emissions + s).lanes;
      const Ints dead = predecessor <= deadThreshold;
      at<L>(current + s).lanes = dead ? minusInfinity : emission + predecessor;
      at<L>(currentStarts + s).lanes = dead ? Ints{} : start;
      at<L>(currentEnds + s).lanes = dead ? Ints{} : end;
    }
  }

  // A token outside the row cannot be emitted; a wildcard, or a blank outside the row, is free.
  // Only the tokens inside the row change from frame to frame; blanks take `blankEmission`.
  void emit(const std::vector<float>& row, int blankId) {
    const auto inRow = [&row](int id) { return id >= 0 && static_cast<std::size_t>(id) < row.size(); };
    if (!emitsFor_ || *emitsFor_ != row.size()) {
      emitsFor_ = row.size();
      emittingStates_.clear();
      emittedIds_.clear();
      for (std::size_t s = kSpare; s < symbols_.size(); ++s) {
        const ExpandedSymbol& symbol = symbols_[s];
        if (symbol.isToken() && inRow(symbol.id)) {
          emittingStates_.push_back(s);
          emittedIds_.push_back(static_cast<std::size_t>(symbol.id));
        } else {
          emissions_[s] = symbol.isToken() ? kMinusInfinity : 0.0f;
        }
      }
    }
    blankEmission_ = inRow(blankId) ? row[static_cast<std::size_t>(blankId)] : 0.0f;
    const float* entries = row.data();
    float* emissions = emissions_.data();
    for (std::size_t i = 0; i < emittingStates_.size(); ++i) emissions[emittingStates_[i]] = entries[emittedIds_[i]];
  }

  std::vector<ExpandedSymbol> symbols_;
  // Lane masks: all bits set for true.
  std::vector<int> skips_;
  std::vector<int> blanks_;
  std::vector<int> firsts_;
  std::vector<std::size_t> origins_;   // each keyword's first state
  std::vector<std::size_t> trailing_;  // and its trailing blank
  std::optional<std::size_t> emitsFor_;  // the row length the emitting states were chosen for
  std::vector<std::size_t> emittingStates_;
  std::vector<std::size_t> emittedIds_;
  float blankEmission_ = 0.0f;
  std::vector<float> emissions_;
  std::vector<float> previousScores_;
  std::vector<int> previousStarts_;
  std::vector<int> previousEnds_;
  std::vector<float> currentScores_;
  std::vector<int> currentStarts_;
  std::vector<int> currentEnds_;
};

// The sweep of mergeOverlappingHits, one hit (in order of start) at a time: a hit that starts at
// or before the last one's end joins it, the start following the better score.
void sweepHit(std::vector<Hit>& merged, const Hit& candidate) {
  if (merged.empty() || merged.back().endFrame < candidate.startFrame) {
    merged.push_back(candidate);
    return;
  }
  Hit& last = merged.back();
  const bool candidateBetter = candidate.score > last.score;
  last = Hit{candidateBetter ? candidate.score : last.score,
             candidateBetter ? candidate.startFrame : last.startFrame,
             std::max(last.endFrame, candidate.endFrame)};
}

// ctcWordSpotMultiple's choice of ends for many keywords at once, lane by lane, given the entries
// 1 … T in order: an entry is decided once the next one is known. A kept hit is swept into its
// keyword's open group at once, which is the merge itself while hits come in order of start (a
// hit's start follows its end, nearly always); a hit that starts before the last one kept leaves
// its keyword unsure, to be searched again unmerged. Unmerged, every kept hit closes the group
// before it. Closing a group, which writes it out, is the only step taken lane by lane.
class HitFinders {
 public:
  struct Keyword {
    std::size_t tokens;
    float divisor;
    float minScore;
  };

  HitFinders(std::span<const Keyword> keywords, bool merging)
      : count_(keywords.size()), merging_(merging), hits_(keywords.size()) {
    const std::size_t lanes = (count_ + kLanes - 1) / kLanes * kLanes;
    // Spare lanes never reach their first entry.
    tokens_.assign(lanes, std::numeric_limits<int>::max());
    divisors_.assign(lanes, 1.0f);
    minScores_.assign(lanes, 0.0f);
    for (std::size_t k = 0; k < count_; ++k) {
      tokens_[k] = static_cast<int>(keywords[k].tokens);
      divisors_[k] = keywords[k].divisor;
      minScores_[k] = keywords[k].minScore;
    }
    for (std::vector<float>* scores : {&endScores, &candidateScores_, &befores_, &bestScores_, &groupScores_}) {
      scores->assign(lanes, kMinusInfinity);
    }
    for (std::vector<int>* values : {&endStarts, &endEnds, &candidateStarts_, &candidateEnds_, &bestStarts_, &bestEnds_,
                                     &undecided_, &grouped_, &groupStarts_, &groupEnds_, &lastStarts_, &unsure_}) {
      values->assign(lanes, 0);
    }
  }

  // The entry every keyword reached, filled in before each add.
  std::vector<float> endScores;
  std::vector<int> endStarts;
  std::vector<int> endEnds;

  // Takes entry `entry` from the ends above.
  void add(int entry) { advance(entry, false); }

  // Keyword k's hits, merged when merging; absent when it is unsure. Call once, after the last add.
  std::optional<std::vector<Hit>> finish(std::size_t k) {
    if (!finished_) {
      advance(0, true);
      finished_ = true;
    }
    if (grouped_[k] != 0) hits_[k].push_back({groupScores_[k], groupStarts_[k], groupEnds_[k]});
    if (merging_ && unsure_[k] != 0) return std::nullopt;
    // Entry 0 (start and end 0) stands while no later entry beats minus infinity.
    if (hits_[k].empty() && minScores_[k] <= bestScores_[k]) hits_[k].push_back({bestScores_[k], bestStarts_[k], bestEnds_[k]});
    return std::move(hits_[k]);
  }

 private:
  // With `last`, decides the undecided entries against minus infinity and takes no new one.
  void advance(int entry, bool last) {
    if (hasWideLanes()) {
      advanceWide(entry, last);
    } else {
      advanceIn<NarrowLanes>(entry, last);
    }
  }

  __attribute__((target("avx2"))) void advanceWide(int entry, bool last) { advanceIn<WideLanes>(entry, last); }

  template <typename L>
  [[gnu::always_inline]] inline void advanceIn(int entry, bool last) {
    using Floats = typename L::Floats;
    using Ints = typename L::Ints;
    const Floats minusInfinity = kMinusInfinity - Floats{};
    const Ints entries = entry - Ints{};
    const Ints merging = (merging_ ? -1 : 0) - Ints{};
    const Ints taking = (last ? 0 : -1) - Ints{};
    for (std::size_t k = 0; k < tokens_.size(); k += L::count) {
      const Ints active = (entries >= at<L>(&tokens_[k]).lanes) & taking;
      const Floats score = at<L>(&endScores[k]).lanes / at<L>(&divisors_[k]).lanes;
      const Floats after = last ? minusInfinity : score;
      // The undecided candidate is a hit when it is a peak at or above the floor.
      const Floats candidate = at<L>(&candidateScores_[k]).lanes;
      const Ints candidateStart = at<L>(&candidateStarts_[k]).lanes;
      const Ints candidateEnd = at<L>(&candidateEnds_[k]).lanes;
      const Ints deciding = at<L>(&undecided_[k]).lanes & (active | ~taking);
      const Ints peak = deciding & (at<L>(&befores_[k]).lanes <= candidate) & (after < candidate) &
                        (candidate >= at<L>(&minScores_[k]).lanes);
      const Ints grouped = at<L>(&grouped_[k]).lanes;
      const Floats groupScore = at<L>(&groupScores_[k]).lanes;
      const Ints groupStart = at<L>(&groupStarts_[k]).lanes;
      const Ints groupEnd = at<L>(&groupEnds_[k]).lanes;
      // Touching hits join too; the start follows the better score.
      const Ints joins = peak & grouped & merging & ~(groupEnd < candidateStart);
      const Ints closes = peak & grouped & ~joins;
      if (anyLane<L>(closes)) {
        for (std::size_t lane = 0; lane < L::count; ++lane) {
          if (closes[lane] != 0) hits_[k + lane].push_back({groupScore[lane], groupStart[lane], groupEnd[lane]});
        }
      }
      const Ints better = candidate > groupScore;
      at<L>(&groupScores_[k]).lanes = peak ? (joins & better ? candidate : (joins ? groupScore : candidate)) : groupScore;
      at<L>(&groupStarts_[k]).lanes = peak ? (joins & better ? candidateStart : (joins ? groupStart : candidateStart)) : groupStart;
      at<L>(&groupEnds_[k]).lanes = peak ? (joins ? (groupEnd < candidateEnd ? candidateEnd : groupEnd) : candidateEnd) : groupEnd;
      at<L>(&grouped_[k]).lanes = grouped | peak;
      at<L>(&unsure_[k]).lanes |= peak & (candidateStart < at<L>(&lastStarts_[k]).lanes);
      at<L>(&lastStarts_[k]).lanes = peak ? candidateStart : at<L>(&lastStarts_[k]).lanes;
      // The new entry becomes the undecided candidate.
      at<L>(&befores_[k]).lanes = active ? (deciding ? candidate : minusInfinity) : at<L>(&befores_[k]).lanes;
      at<L>(&candidateScores_[k]).lanes = active ? score : candidate;
      at<L>(&candidateStarts_[k]).lanes = active ? at<L>(&endStarts[k]).lanes : candidateStart;
      at<L>(&candidateEnds_[k]).lanes = active ? at<L>(&endEnds[k]).lanes : candidateEnd;
      at<L>(&undecided_[k]).lanes |= active;
      const Ints best = active & (score > at<L>(&bestScores_[k]).lanes);
      at<L>(&bestScores_[k]).lanes = best ? score : at<L>(&bestScores_[k]).lanes;
      at<L>(&bestStarts_[k]).lanes = best ? at<L>(&endStarts[k]).lanes : at<L>(&bestStarts_[k]).lanes;
      at<L>(&bestEnds_[k]).lanes = best ? at<L>(&endEnds[k]).lanes : at<L>(&bestEnds_[k]).lanes;
    }
  }

  template <typename L>
  static bool anyLane(const typename L::Ints& mask) {
    int any = 0;
    for (std::size_t lane = 0; lane < L::count; ++lane) any |= mask[lane];
    return any != 0;
  }

  std::size_t count_;
  bool merging_;
  bool finished_ = false;
  // One lane a keyword; masks have all bits set for true.
  std::vector<int> tokens_;
  std::vector<float> divisors_;
  std::vector<float> minScores_;
  std::vector<int> undecided_;
  std::vector<float> candidateScores_;  // the last entry taken, while undecided
  std::vector<int> candidateStarts_;
  std::vector<int> candidateEnds_;
  std::vector<float> befores_;  // the entry before it, minus infinity at K
  std::vector<float> bestScores_;
  std::vector<int> bestStarts_;
  std::vector<int> bestEnds_;
  std::vector<int> grouped_;  // whether a group is open
  std::vector<float> groupScores_;
  std::vector<int> groupStarts_;
  std::vector<int> groupEnds_;
  std::vector<int> lastStarts_;  // of the last hit kept
  std::vector<int> unsure_;
  std::vector<std::vector<Hit>> hits_;
};

}  // namespace

TerminalStates terminalStates(const std::vector<std::vector<float>>& logProbs,
                              const std::vector<int>& keywordTokens, int blankId) {
  const std::size_t frames = logProbs.size();
  const bool empty = keywordTokens.empty();
  TerminalStates result{std::vector<float>(frames + 1, empty ? 0.0f : kMinusInfinity),
                        std::vector<int>(frames + 1, 0), std::vector<int>(frames + 1, 0)};
  if (empty) return result;
  const std::vector<int>* keyword = &keywordTokens;
  Searches search(std::span(&keyword, 1));
  for (std::size_t e = 1; e <= frames; ++e) {
    search.step(logProbs[e - 1], static_cast<int>(e), blankId);
    const End end = search.end(0);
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
  std::vector<const std::vector<int>*> searchedTokens;
  std::vector<HitFinders::Keyword> finding;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const std::vector<int>& tokens = *keywords[k].tokens;
    if (tokens.empty() || frames == 0 || frames < tokens.size()) continue;
    const int counted = nonWildcardCount(tokens);
    searched.push_back(k);
    searchedTokens.push_back(&tokens);
    finding.push_back({tokens.size(), counted == 0 ? 1.0f : static_cast<float>(counted), keywords[k].minScore});
  }
  if (searched.empty()) return hits;
  Searches searches(searchedTokens);
  HitFinders finders(finding, mergeOverlap);
  for (std::size_t e = 1; e <= frames; ++e) {
    searches.step(logProbs[e - 1], static_cast<int>(e), blankId);
    for (std::size_t i = 0; i < searched.size(); ++i) {
      const End end = searches.end(i);
      finders.endScores[i] = end.score;
      finders.endStarts[i] = end.start;
      finders.endEnds[i] = end.end;
    }
    finders.add(static_cast<int>(e));
  }
  std::vector<Keyword> unsure;
  std::vector<std::size_t> unsureAt;
  for (std::size_t i = 0; i < searched.size(); ++i) {
    std::optional<std::vector<Hit>> found = finders.finish(i);
    if (found) {
      hits[searched[i]] = std::move(*found);
    } else {
      unsure.push_back(keywords[searched[i]]);
      unsureAt.push_back(searched[i]);
    }
  }
  if (!unsure.empty()) {
    std::vector<std::vector<Hit>> unmerged = ctcWordSpotEach(logProbs, unsure, false, blankId);
    for (std::size_t i = 0; i < unsure.size(); ++i) hits[unsureAt[i]] = mergeOverlappingHits(std::move(unmerged[i]));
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
  for (const Hit& candidate : hits) sweepHit(merged, candidate);
  return merged;
}

}  // namespace sonarelle::CtcDPAlgorithm
