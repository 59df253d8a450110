#include "ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using Vocabulary = std::unordered_map<int, std::string>;

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

// Highest first, NaN after everything, so sorting and selection see a strict weak order.
bool ranksAbove(float a, float b) { return a > b || (!std::isnan(a) && std::isnan(b)); }

// ---- Frames -------------------------------------------------------------------------------

class NestedFrames {
 public:
  explicit NestedFrames(const std::vector<std::vector<float>>& rows) : rows_(rows) {}
  std::size_t count() const { return rows_.size(); }
  std::span<const float> frame(std::size_t t) { return rows_[t]; }

 private:
  const std::vector<std::vector<float>>& rows_;
};

// The rows of batch item 0 of a [batch, time, vocabulary, …] array that passed the reader's
// check: in place when they are Float32 runs, else widened into a scratch row.
class ArrayFrames {
 public:
  explicit ArrayFrames(const ModelOutputReader& reader)
      : reader_(reader), start_(reader.shape().size(), 0) {}

  std::size_t count() const { return static_cast<std::size_t>(reader_.size(1)); }
  std::size_t width() const { return static_cast<std::size_t>(reader_.size(2)); }

  std::span<const float> frame(std::size_t t) {
    start_[1] = static_cast<int>(t);
    return reader_.line(start_, 2, scratch_);
  }

 private:
  const ModelOutputReader& reader_;
  std::vector<int> start_;
  std::vector<float> scratch_;
};

// Decoding never throws: an output of no frames, or one the reader refuses, gives no text.
ModelOutputReader decodableArray(const platform::MLMultiArray& array) {
  return ModelOutputReader(array, 3, ModelOutputReader::anyRank);
}

// ---- Greedy -------------------------------------------------------------------------------

template <class Frames>
std::string greedyDecode(Frames& frames, const Vocabulary& vocabulary, int blankId) {
  std::vector<int> ids;
  int previous = -1;
  for (std::size_t t = 0; t < frames.count(); ++t) {
    const std::span<const float> frame = frames.frame(t);
    if (frame.empty()) continue;
    int best = 0;
    float bestScore = kMinusInfinity;
    for (std::size_t v = 0; v < frame.size(); ++v) {
      if (frame[v] > bestScore) {
        best = static_cast<int>(v);
        bestScore = frame[v];
      }
    }
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

// ---- Beam search --------------------------------------------------------------------------

// ChildTable maps (parent node, token) to the child node: open addressing over flat arrays, so
// the many extensions a frame tries cost no allocation each.
class ChildTable {
 public:
  ChildTable() { rehash(kInitialCapacity); }

  // The child of `key`, or `made` recorded as it when there is none yet.
  std::int32_t findOrInsert(std::uint64_t key, std::int32_t made) {
    if (2 * (count_ + 1) > keys_.size()) rehash(2 * keys_.size());
    std::size_t slot = slotOf(key);
    while (values_[slot] != kEmpty) {
      if (keys_[slot] == key) return values_[slot];
      slot = (slot + 1) & (keys_.size() - 1);
    }
    keys_[slot] = key;
    values_[slot] = made;
    ++count_;
    return made;
  }

  void clear() {
    std::fill(values_.begin(), values_.end(), kEmpty);
    count_ = 0;
  }

 private:
  static constexpr std::int32_t kEmpty = -1;
  static constexpr std::size_t kInitialCapacity = 1024;

  std::size_t slotOf(std::uint64_t key) const {
    // A multiplicative hash spreads the (parent, token) pairs over the power-of-two table.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (keys_.size() - 1);
  }

  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> keys(capacity);
    std::vector<std::int32_t> values(capacity, kEmpty);
    std::swap(keys, keys_);
    std::swap(values, values_);
    count_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (values[i] != kEmpty) findOrInsert(keys[i], values[i]);
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::int32_t> values_;
  std::size_t count_ = 0;
};

// PrefixTree gives every token-id sequence one node, so a hypothesis's prefix is one integer:
// extending it is a hash lookup and equal prefixes reached by different paths are the same node.
class PrefixTree {
 public:
  static constexpr std::int32_t root = 0;

  std::int32_t child(std::int32_t parent, int token) {
    const auto made = static_cast<std::int32_t>(nodes_.size());
    const std::int32_t node = children_.findOrInsert(key(parent, token), made);
    if (node == made) nodes_.push_back({parent, token});
    return node;
  }

  // Precondition for both: `node` is not the root.
  std::int32_t parent(std::int32_t node) const { return at(node).parent; }
  int token(std::int32_t node) const { return at(node).token; }

  // The last id of the prefix; none for the root.
  std::optional<int> lastToken(std::int32_t node) const {
    if (node == root) return std::nullopt;
    return token(node);
  }

  std::vector<int> tokens(std::int32_t node) const {
    std::vector<int> ids;
    for (; node != root; node = parent(node)) ids.push_back(token(node));
    std::reverse(ids.begin(), ids.end());
    return ids;
  }

  std::size_t size() const { return nodes_.size(); }

  // Keeps only the nodes on the paths to `live` and renumbers those in place, so the tree grows
  // with the hypotheses alive rather than with every extension ever tried.
  void compact(const std::vector<std::int32_t*>& live) {
    std::vector<char> kept(nodes_.size(), 0);
    kept[root] = 1;
    for (const std::int32_t* node : live) {
      for (std::int32_t n = *node; !kept[static_cast<std::size_t>(n)]; n = parent(n)) {
        kept[static_cast<std::size_t>(n)] = 1;
      }
    }
    // A parent is always made before its children, so one pass in id order renumbers both.
    std::vector<std::int32_t> renumbered(nodes_.size(), -1);
    std::vector<Node> nodes;
    children_.clear();
    for (std::size_t id = 0; id < nodes_.size(); ++id) {
      if (!kept[id]) continue;
      const std::int32_t newId = static_cast<std::int32_t>(nodes.size());
      renumbered[id] = newId;
      const Node& node = nodes_[id];
      if (id == root) {
        nodes.push_back(node);
        continue;
      }
      const std::int32_t parent = renumbered[static_cast<std::size_t>(node.parent)];
      nodes.push_back({parent, node.token});
      children_.findOrInsert(key(parent, node.token), newId);
    }
    nodes_ = std::move(nodes);
    for (std::int32_t* node : live) *node = renumbered[static_cast<std::size_t>(*node)];
  }

 private:
  struct Node {
    std::int32_t parent;
    int token;
  };

  const Node& at(std::int32_t node) const { return nodes_[static_cast<std::size_t>(node)]; }

  static std::uint64_t key(std::int32_t parent, int token) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(parent)) << 32) |
           static_cast<std::uint32_t>(token);
  }

  std::vector<Node> nodes_{{-1, -1}};
  ChildTable children_;
};

// One hypothesis. Its prefix is a node of the prefix tree. The word being spelled is kept as the
// place in the prefix where it starts rather than as text, so extending a hypothesis costs the
// same however long its word grows; the text is put together only when the word is scored.
struct CtcBeam {
  std::int32_t prefix = PrefixTree::root;
  float pBlank = kMinusInfinity;     // alignments of the prefix that end in blank
  float pNonBlank = kMinusInfinity;  // alignments that end in the prefix's last token
  float lmScore = 0;                 // language-model contribution, word bonus included
  // The unscored word: the piece of the token at wordStart without its marker (nothing for the
  // root), then the pieces of the tokens after it; wordBytes long.
  std::int32_t wordStart = PrefixTree::root;
  std::size_t wordBytes = 0;
  std::shared_ptr<const std::string> prevWord;  // the last word scored; null for none

  float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
  float total() const { return totalAcoustic() + lmScore; }
};

// The hypotheses of the next frame, found by prefix node in constant time.
class BeamSet {
 public:
  void clear() {
    beams_.clear();
    if (++generation_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      generation_ = 1;
    }
  }

  CtcBeam* find(std::int32_t prefix) {
    const auto node = static_cast<std::size_t>(prefix);
    if (node >= stamp_.size() || stamp_[node] != generation_) return nullptr;
    return &beams_[slot_[node]];
  }

  void insert(CtcBeam beam) {
    const auto node = static_cast<std::size_t>(beam.prefix);
    if (node >= stamp_.size()) {
      const std::size_t size = std::max(node + 1, stamp_.size() * 2);
      stamp_.resize(size, 0);
      slot_.resize(size, 0);
    }
    stamp_[node] = generation_;
    slot_[node] = beams_.size();
    beams_.push_back(std::move(beam));
  }

  std::vector<CtcBeam>& beams() { return beams_; }

 private:
  std::vector<CtcBeam> beams_;
  std::vector<std::uint32_t> stamp_;  // generation_ marks the nodes present this frame
  std::vector<std::size_t> slot_;
  std::uint32_t generation_ = 0;
};

struct Candidate {
  int id;
  float logProb;
};

// The `limit` best ids of a frame among 0 … width−1 without the blank, highest score first and
// the lower id first among equal scores: the head of a stable sort by score, without sorting.
class CandidateSelector {
 public:
  CandidateSelector(std::size_t width, int blankId, std::size_t limit)
      : width_(width), blankId_(blankId), limit_(std::min(limit, width)) {}

  const std::vector<Candidate>& select(std::span<const float> frame) {
    selected_.clear();
    if (limit_ == 0) return selected_;
    if (limit_ <= kInsertionLimit) {
      selectByInsertion(frame);
    } else {
      selectBySorting(frame);
    }
    return selected_;
  }

 private:
  static constexpr std::size_t kInsertionLimit = 32;

  float scoreOf(std::span<const float> frame, std::size_t id) const {
    return id < frame.size() ? frame[id] : kMinusInfinity;
  }

  bool isBlank(std::size_t id) const { return static_cast<long long>(id) == blankId_; }

  void selectByInsertion(std::span<const float> frame) {
    for (std::size_t id = 0; id < width_; ++id) {
      const float score = scoreOf(frame, id);
      const bool full = selected_.size() == limit_;
      if ((full && !ranksAbove(score, selected_.back().logProb)) || isBlank(id)) continue;
      if (full) selected_.pop_back();
      auto at = selected_.end();
      while (at != selected_.begin() && ranksAbove(score, (at - 1)->logProb)) --at;
      selected_.insert(at, {static_cast<int>(id), score});
    }
  }

  void selectBySorting(std::span<const float> frame) {
    ids_.clear();
    for (std::size_t id = 0; id < width_; ++id) {
      if (!isBlank(id)) ids_.push_back(static_cast<int>(id));
    }
    const auto before = [&](int a, int b) {
      const float sa = scoreOf(frame, static_cast<std::size_t>(a));
      const float sb = scoreOf(frame, static_cast<std::size_t>(b));
      if (ranksAbove(sa, sb)) return true;
      if (ranksAbove(sb, sa)) return false;
      return a < b;
    };
    const std::size_t kept = std::min(limit_, ids_.size());
    std::partial_sort(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(kept), ids_.end(),
                      before);
    for (std::size_t i = 0; i < kept; ++i) {
      selected_.push_back({ids_[i], scoreOf(frame, static_cast<std::size_t>(ids_[i]))});
    }
  }

  std::size_t width_;
  int blankId_;
  std::size_t limit_;
  std::vector<Candidate> selected_;
  std::vector<int> ids_;
};

// What a candidate id means for the word being spelled, worked out once per id and search.
struct Piece {
  bool startsWord = false;
  std::string text;  // the piece; after its first character when it starts a word
};

std::string withoutFirstCharacter(const std::string& piece) {
  // Nothing ASCII extends a character, so an ASCII byte after the marker starts the next one.
  if (piece.size() == kWordMarker.size() ||
      static_cast<unsigned char>(piece[kWordMarker.size()]) < 0x80) {
    return piece.substr(kWordMarker.size());
  }
  const std::vector<std::string> characters = platform::UnicodeText::characters(piece);
  std::string rest;
  for (std::size_t i = 1; i < characters.size(); ++i) rest += characters[i];
  return rest;
}

class PieceTable {
 public:
  PieceTable(const Vocabulary& vocabulary, std::size_t width)
      : vocabulary_(vocabulary), pieces_(width) {}

  // Precondition: 0 ≤ id < width.
  const Piece& operator[](int id) {
    std::optional<Piece>& piece = pieces_[static_cast<std::size_t>(id)];
    if (!piece) {
      piece.emplace();
      const auto entry = vocabulary_.find(id);
      if (entry != vocabulary_.end()) {
        piece->startsWord = entry->second.starts_with(kWordMarker);
        piece->text = piece->startsWord ? withoutFirstCharacter(entry->second) : entry->second;
      }
    }
    return *piece;
  }

 private:
  const Vocabulary& vocabulary_;
  std::vector<std::optional<Piece>> pieces_;
};

struct BeamSettings {
  const ARPALanguageModel* lm;
  std::size_t beamWidth;
  float lmWeight;
  float wordBonus;
  int blankId;
  std::size_t tokenCandidates;
};

// Tree nodes past which the tree is compacted, at the least.
constexpr std::size_t kMinimumCompaction = 1 << 16;
// Pending words up to this many bytes are always put together and looked up.
constexpr std::size_t kShortWordBytes = 64;

// One prefix beam search over `width` candidate ids.
class BeamSearch {
 public:
  BeamSearch(std::size_t width, const Vocabulary& vocabulary, const BeamSettings& settings)
      : vocabulary_(vocabulary),
        settings_(settings),
        pieces_(vocabulary, width),
        selector_(width, settings.blankId, settings.tokenCandidates),
        beams_(1) {
    beams_[0].pBlank = 0;
  }

  void advance(std::span<const float> frame) {
    const bool blankInFrame =
        settings_.blankId >= 0 && static_cast<std::size_t>(settings_.blankId) < frame.size();
    const float blankLogProb =
        blankInFrame ? frame[static_cast<std::size_t>(settings_.blankId)] : kMinusInfinity;
    const std::vector<Candidate>& candidates = selector_.select(frame);

    next_.clear();
    for (const CtcBeam& beam : beams_) {
      const float acoustic = beam.totalAcoustic();
      keep(beam, blankLogProb + acoustic, kMinusInfinity);

      const std::optional<int> last = tree_.lastToken(beam.prefix);
      std::optional<ClosedWord> closed;  // the beam's word, scored once for all its extensions
      for (const Candidate& candidate : candidates) {
        float score = acoustic + candidate.logProb;
        if (last == candidate.id) {
          // A repeat continues the last symbol; only after a blank does it start a new one.
          keep(beam, kMinusInfinity, beam.pNonBlank + candidate.logProb);
          score = beam.pBlank + candidate.logProb;
        }
        const std::int32_t prefix = tree_.child(beam.prefix, candidate.id);
        if (CtcBeam* existing = next_.find(prefix)) {
          existing->pNonBlank = logAddExp(existing->pNonBlank, score);
        } else {
          next_.insert(extended(beam, prefix, score, pieces_[candidate.id], closed));
        }
      }
    }
    prune();
  }

  bool exhausted() const { return beams_.empty(); }

  // The text of the best hypothesis once every pending word is scored; "" when none is left.
  std::string finish() {
    if (beams_.empty()) return "";
    if (settings_.lm != nullptr) {
      for (CtcBeam& beam : beams_) {
        if (beam.wordBytes > 0) beam.lmScore += closedWord(beam).score;
      }
    }
    const CtcBeam* best = &beams_.front();
    for (const CtcBeam& beam : beams_) {
      if (beam.total() > best->total()) best = &beam;
    }
    return decodeCtcTokenIds(tree_.tokens(best->prefix), vocabulary_);
  }

 private:
  float wordScore(const std::string& word,
                  const std::shared_ptr<const std::string>& previous) const {
    const std::optional<std::string_view> context =
        previous ? std::optional<std::string_view>(*previous) : std::nullopt;
    return settings_.wordBonus + settings_.lmWeight * settings_.lm->score(word, context);
  }

  // Adds alignments that leave `beam`'s prefix as it is to the next frame's hypothesis of that
  // prefix, made from `beam` when there is none yet (logAddExp with −∞ changes nothing).
  void keep(const CtcBeam& beam, float pBlank, float pNonBlank) {
    if (CtcBeam* same = next_.find(beam.prefix)) {
      same->pBlank = logAddExp(same->pBlank, pBlank);
      same->pNonBlank = logAddExp(same->pNonBlank, pNonBlank);
      return;
    }
    CtcBeam copy = beam;
    copy.pBlank = pBlank;
    copy.pNonBlank = pNonBlank;
    next_.insert(std::move(copy));
  }

  struct ClosedWord {
    float score;
    std::shared_ptr<const std::string> word;  // null for a word the model cannot know
  };

  // The score of `beam`'s pending word and the word as the next one's context. A word longer
  // than every word of the model is unknown to it whatever it spells, so it is scored without
  // being put together, and as a context it acts like none; so a hypothesis that never closes
  // its word costs no more per frame than any other.
  ClosedWord closedWord(const CtcBeam& beam) {
    if (beam.wordBytes > kShortWordBytes && beam.wordBytes > longestModelWord()) {
      return {wordScore(unknownWord_, beam.prevWord), nullptr};
    }
    auto word = std::make_shared<const std::string>(pendingWord(beam));
    const float score = wordScore(*word, beam.prevWord);
    return {score, std::move(word)};
  }

  // The length of the longest word the model holds, found once per search when first needed.
  std::size_t longestModelWord() {
    if (longestModelWord_) return *longestModelWord_;
    std::size_t longest = 0;
    const ARPALanguageModel& lm = *settings_.lm;
    for (const auto& [word, entry] : lm.unigrams) longest = std::max(longest, word.size());
    for (const auto& [previous, words] : lm.bigrams) {
      longest = std::max(longest, previous.size());
      for (const auto& [word, entry] : words) longest = std::max(longest, word.size());
    }
    longestModelWord_ = longest;
    unknownWord_.assign(longest + 1, '?');
    return longest;
  }

  std::string pendingWord(const CtcBeam& beam) {
    std::vector<int> tokens;
    for (std::int32_t node = beam.prefix; node != beam.wordStart; node = tree_.parent(node)) {
      tokens.push_back(tree_.token(node));
    }
    std::string word;
    word.reserve(beam.wordBytes);
    if (beam.wordStart != PrefixTree::root) word += pieces_[tree_.token(beam.wordStart)].text;
    for (auto token = tokens.rbegin(); token != tokens.rend(); ++token)
      word += pieces_[*token].text;
    return word;
  }

  // The hypothesis that extends `beam` to `prefix` by a token with `piece`, scored `logProb`.
  // `closed` holds the score of `beam`'s pending word once a word start has needed it.
  CtcBeam extended(const CtcBeam& beam, std::int32_t prefix, float logProb, const Piece& piece,
                   std::optional<ClosedWord>& closed) {
    CtcBeam next;
    next.prefix = prefix;
    next.pNonBlank = logProb;
    next.lmScore = beam.lmScore;
    if (settings_.lm == nullptr) return next;
    next.prevWord = beam.prevWord;
    if (!piece.startsWord) {
      next.wordStart = beam.wordStart;
      next.wordBytes = beam.wordBytes + piece.text.size();
      return next;
    }
    if (beam.wordBytes > 0) {
      if (!closed) closed = closedWord(beam);
      next.lmScore += closed->score;
      next.prevWord = closed->word;
    }
    next.wordStart = prefix;
    next.wordBytes = piece.text.size();
    return next;
  }

  void prune() {
    std::vector<CtcBeam>& reached = next_.beams();
    totals_.resize(reached.size());
    order_.resize(reached.size());
    for (std::size_t i = 0; i < reached.size(); ++i) totals_[i] = reached[i].total();
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
      return ranksAbove(totals_[a], totals_[b]);
    });
    beams_.clear();
    const std::size_t kept = std::min(settings_.beamWidth, order_.size());
    for (std::size_t i = 0; i < kept; ++i) beams_.push_back(std::move(reached[order_[i]]));

    if (tree_.size() <= compactAt_) return;
    std::vector<std::int32_t*> live;
    for (CtcBeam& beam : beams_) {
      live.push_back(&beam.prefix);
      live.push_back(&beam.wordStart);
    }
    tree_.compact(live);
    compactAt_ = std::max(kMinimumCompaction, 4 * tree_.size());
  }

  const Vocabulary& vocabulary_;
  BeamSettings settings_;
  PrefixTree tree_;
  PieceTable pieces_;
  CandidateSelector selector_;
  std::vector<CtcBeam> beams_;
  BeamSet next_;
  std::vector<float> totals_;
  std::vector<std::size_t> order_;
  std::size_t compactAt_ = kMinimumCompaction;
  std::optional<std::size_t> longestModelWord_;
  std::string unknownWord_;  // longer than every word of the model
};

template <class Frames>
std::string beamSearch(Frames& frames, std::size_t width, const Vocabulary& vocabulary,
                       const BeamSettings& settings) {
  BeamSearch search(width, vocabulary, settings);
  for (std::size_t t = 0; t < frames.count() && !search.exhausted(); ++t) {
    search.advance(frames.frame(t));
  }
  return search.finish();
}

BeamSettings settingsOf(const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                        int blankId, int tokenCandidates) {
  return {lm,      static_cast<std::size_t>(std::max(beamWidth, 0)),      lmWeight, wordBonus,
          blankId, static_cast<std::size_t>(std::max(tokenCandidates, 0))};
}

}  // namespace

float logAddExp(float a, float b) {
  if (a == kMinusInfinity) return b;
  if (b == kMinusInfinity) return a;
  const float m = std::max(a, b);
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(std::span<const int> ids, const Vocabulary& vocabulary) {
  std::string joined;
  for (const int id : ids) {
    const auto piece = vocabulary.find(id);
    if (piece != vocabulary.end()) joined += piece->second;
  }
  std::string text;
  text.reserve(joined.size());
  for (std::size_t at = 0; at < joined.size();) {
    if (std::string_view(joined).substr(at).starts_with(kWordMarker)) {
      text += ' ';
      at += kWordMarker.size();
      continue;
    }
    text += joined[at++];
  }
  return platform::UnicodeText::trimmingCharacters(
      text, platform::UnicodeText::CharacterSet::whitespaces);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const Vocabulary& vocabulary, int blankId) {
  NestedFrames frames(logProbs);
  return greedyDecode(frames, vocabulary, blankId);
}

std::string ctcGreedyDecode(const platform::MLMultiArray& logProbs, const Vocabulary& vocabulary,
                            int blankId) {
  const ModelOutputReader reader = decodableArray(logProbs);
  if (!reader.readable()) return "";
  ArrayFrames frames(reader);
  return greedyDecode(frames, vocabulary, blankId);
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs,
                          const Vocabulary& vocabulary, const ARPALanguageModel* lm, int beamWidth,
                          float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
  if (logProbs.empty() || logProbs.front().empty()) return "";
  NestedFrames frames(logProbs);
  return beamSearch(frames, logProbs.front().size(), vocabulary,
                    settingsOf(lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates));
}

std::string ctcBeamSearch(const platform::MLMultiArray& logProbs, const Vocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight,
                          float wordBonus, int blankId, int tokenCandidates) {
  const ModelOutputReader reader = decodableArray(logProbs);
  if (!reader.readable()) return "";
  ArrayFrames frames(reader);
  return beamSearch(frames, frames.width(), vocabulary,
                    settingsOf(lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates));
}

}  // namespace sonarelle
