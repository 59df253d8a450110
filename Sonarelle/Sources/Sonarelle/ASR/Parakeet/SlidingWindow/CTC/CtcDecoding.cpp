#include "ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/Float16.h"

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

// The rows of batch item 0 of a [batch, time, vocabulary, …] array, read through its strides:
// in place when they are Float32 runs, else converted into a scratch row.
class ArrayFrames {
 public:
  // Precondition: rank 3 or more.
  explicit ArrayFrames(const platform::MLMultiArray& array)
      : array_(array),
        count_(static_cast<std::size_t>(array.shape()[1])),
        width_(static_cast<std::size_t>(array.shape()[2])),
        frameStride_(array.strides()[1]),
        tokenStride_(array.strides()[2]) {}

  std::size_t count() const { return count_; }
  std::size_t width() const { return width_; }

  std::span<const float> frame(std::size_t t) {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(t) * frameStride_;
    const bool inPlace = array_.dataType() == platform::MLMultiArrayDataType::float32 &&
                         (tokenStride_ == 1 || width_ <= 1);
    if (inPlace) return {static_cast<const float*>(array_.dataPointer()) + row, width_};
    scratch_.resize(width_);
    for (std::size_t v = 0; v < width_; ++v) {
      scratch_[v] = valueAt(row + static_cast<std::ptrdiff_t>(v) * tokenStride_);
    }
    return scratch_;
  }

 private:
  float valueAt(std::ptrdiff_t offset) const {
    const void* data = array_.dataPointer();
    switch (array_.dataType()) {
      case platform::MLMultiArrayDataType::float16:
        return platform::float16ToFloat32(static_cast<const std::uint16_t*>(data)[offset]);
      case platform::MLMultiArrayDataType::float32: return static_cast<const float*>(data)[offset];
      case platform::MLMultiArrayDataType::float64:
        return static_cast<float>(static_cast<const double*>(data)[offset]);
      case platform::MLMultiArrayDataType::int32:
        return static_cast<float>(static_cast<const std::int32_t*>(data)[offset]);
    }
    return std::numeric_limits<float>::quiet_NaN();
  }

  const platform::MLMultiArray& array_;
  std::size_t count_;
  std::size_t width_;
  std::ptrdiff_t frameStride_;
  std::ptrdiff_t tokenStride_;
  std::vector<float> scratch_;
};

bool isDecodableArray(const platform::MLMultiArray& array) { return array.shape().size() >= 3; }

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

// PrefixTree gives every token-id sequence one node, so a hypothesis's prefix is one integer:
// extending it is a hash lookup and equal prefixes reached by different paths are the same node.
class PrefixTree {
 public:
  static constexpr std::int32_t root = 0;

  std::int32_t child(std::int32_t parent, int token) {
    const auto [entry, inserted] =
        children_.try_emplace(key(parent, token), static_cast<std::int32_t>(nodes_.size()));
    if (inserted) nodes_.push_back({parent, token});
    return entry->second;
  }

  // The last id of the prefix; none for the root.
  std::optional<int> lastToken(std::int32_t node) const {
    if (node == root) return std::nullopt;
    return nodes_[static_cast<std::size_t>(node)].token;
  }

  std::vector<int> tokens(std::int32_t node) const {
    std::vector<int> ids;
    for (; node != root; node = nodes_[static_cast<std::size_t>(node)].parent) {
      ids.push_back(nodes_[static_cast<std::size_t>(node)].token);
    }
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
      for (std::int32_t n = *node; !kept[static_cast<std::size_t>(n)];
           n = nodes_[static_cast<std::size_t>(n)].parent) {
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
      children_.emplace(key(parent, node.token), newId);
    }
    nodes_ = std::move(nodes);
    for (std::int32_t* node : live) *node = renumbered[static_cast<std::size_t>(*node)];
  }

 private:
  struct Node {
    std::int32_t parent;
    int token;
  };

  static std::uint64_t key(std::int32_t parent, int token) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(parent)) << 32) |
           static_cast<std::uint32_t>(token);
  }

  std::vector<Node> nodes_{{-1, -1}};
  std::unordered_map<std::uint64_t, std::int32_t> children_;
};

// One hypothesis. Its prefix is a node of the prefix tree; only the concatenation of the pieces
// of the word being spelled is ever read, so that is what it keeps.
struct CtcBeam {
  std::int32_t prefix = PrefixTree::root;
  float pBlank = kMinusInfinity;     // alignments of the prefix that end in blank
  float pNonBlank = kMinusInfinity;  // alignments that end in the prefix's last token
  float lmScore = 0;                 // language-model contribution, word bonus included
  std::string wordPieces;            // the unscored word's pieces, marker removed
  std::optional<std::string> prevWord;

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

  void selectByInsertion(std::span<const float> frame) {
    for (std::size_t id = 0; id < width_; ++id) {
      if (static_cast<long long>(id) == blankId_) continue;
      const float score = scoreOf(frame, id);
      const bool full = selected_.size() == limit_;
      if (full && !ranksAbove(score, selected_.back().logProb)) continue;
      if (full) selected_.pop_back();
      auto at = selected_.end();
      while (at != selected_.begin() && ranksAbove(score, (at - 1)->logProb)) --at;
      selected_.insert(at, {static_cast<int>(id), score});
    }
  }

  void selectBySorting(std::span<const float> frame) {
    ids_.clear();
    for (std::size_t id = 0; id < width_; ++id) {
      if (static_cast<long long>(id) != blankId_) ids_.push_back(static_cast<int>(id));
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

float wordScore(const BeamSettings& settings, const std::string& word,
                const std::optional<std::string>& previous) {
  const std::optional<std::string_view> context =
      previous ? std::optional<std::string_view>(*previous) : std::nullopt;
  return settings.wordBonus + settings.lmWeight * settings.lm->score(word, context);
}

// The hypothesis that extends `beam` by a token with `piece`, scored `logProb`.
CtcBeam extended(const CtcBeam& beam, std::int32_t prefix, float logProb, const Piece& piece,
                 const BeamSettings& settings) {
  CtcBeam next;
  next.prefix = prefix;
  next.pNonBlank = logProb;
  next.lmScore = beam.lmScore;
  if (settings.lm == nullptr) return next;
  if (!piece.startsWord) {
    next.wordPieces = beam.wordPieces + piece.text;
    next.prevWord = beam.prevWord;
    return next;
  }
  if (beam.wordPieces.empty()) {
    next.prevWord = beam.prevWord;
  } else {
    next.lmScore += wordScore(settings, beam.wordPieces, beam.prevWord);
    next.prevWord = beam.wordPieces;
  }
  next.wordPieces = piece.text;
  return next;
}

// Tree nodes past which the tree is compacted, at the least.
constexpr std::size_t kMinimumCompaction = 1 << 16;

template <class Frames>
std::string beamSearch(Frames& frames, std::size_t width, const Vocabulary& vocabulary,
                       const BeamSettings& settings) {
  PrefixTree tree;
  PieceTable pieces(vocabulary, width);
  CandidateSelector selector(width, settings.blankId, settings.tokenCandidates);
  std::vector<CtcBeam> beams(1);
  beams[0].pBlank = 0;
  BeamSet next;
  std::vector<std::size_t> order;
  std::size_t compactAt = kMinimumCompaction;

  for (std::size_t t = 0; t < frames.count() && !beams.empty(); ++t) {
    const std::span<const float> frame = frames.frame(t);
    const bool blankInFrame =
        settings.blankId >= 0 && static_cast<std::size_t>(settings.blankId) < frame.size();
    const float blankLogProb =
        blankInFrame ? frame[static_cast<std::size_t>(settings.blankId)] : kMinusInfinity;
    const std::vector<Candidate>& candidates = selector.select(frame);

    next.clear();
    for (const CtcBeam& beam : beams) {
      const float acoustic = beam.totalAcoustic();
      const float viaBlank = blankLogProb + acoustic;
      if (CtcBeam* same = next.find(beam.prefix)) {
        same->pBlank = logAddExp(same->pBlank, viaBlank);
      } else {
        CtcBeam copy = beam;
        copy.pBlank = viaBlank;
        copy.pNonBlank = kMinusInfinity;
        next.insert(std::move(copy));
      }

      const std::optional<int> last = tree.lastToken(beam.prefix);
      for (const Candidate& candidate : candidates) {
        float score = acoustic + candidate.logProb;
        if (last == candidate.id) {
          // A repeat continues the last symbol; only after a blank does it start a new one.
          const float continued = beam.pNonBlank + candidate.logProb;
          if (CtcBeam* same = next.find(beam.prefix)) {
            same->pNonBlank = logAddExp(same->pNonBlank, continued);
          } else {
            CtcBeam copy = beam;
            copy.pBlank = kMinusInfinity;
            copy.pNonBlank = continued;
            next.insert(std::move(copy));
          }
          score = beam.pBlank + candidate.logProb;
        }
        const std::int32_t prefix = tree.child(beam.prefix, candidate.id);
        if (CtcBeam* existing = next.find(prefix)) {
          existing->pNonBlank = logAddExp(existing->pNonBlank, score);
        } else {
          next.insert(extended(beam, prefix, score, pieces[candidate.id], settings));
        }
      }
    }

    std::vector<CtcBeam>& reached = next.beams();
    std::vector<float> totals(reached.size());
    order.resize(reached.size());
    for (std::size_t i = 0; i < reached.size(); ++i) totals[i] = reached[i].total();
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ranksAbove(totals[a], totals[b]); });
    beams.clear();
    const std::size_t kept = std::min(settings.beamWidth, order.size());
    for (std::size_t i = 0; i < kept; ++i) beams.push_back(std::move(reached[order[i]]));

    if (tree.size() > compactAt) {
      std::vector<std::int32_t*> live;
      for (CtcBeam& beam : beams) live.push_back(&beam.prefix);
      tree.compact(live);
      compactAt = std::max(kMinimumCompaction, 4 * tree.size());
    }
  }

  if (beams.empty()) return "";
  if (settings.lm != nullptr) {
    for (CtcBeam& beam : beams) {
      if (!beam.wordPieces.empty()) beam.lmScore += wordScore(settings, beam.wordPieces, beam.prevWord);
    }
  }
  const CtcBeam* best = &beams.front();
  for (const CtcBeam& beam : beams) {
    if (beam.total() > best->total()) best = &beam;
  }
  return decodeCtcTokenIds(tree.tokens(best->prefix), vocabulary);
}

BeamSettings settingsOf(const ARPALanguageModel* lm, int beamWidth, float lmWeight,
                        float wordBonus, int blankId, int tokenCandidates) {
  return {lm, static_cast<std::size_t>(std::max(beamWidth, 0)), lmWeight, wordBonus, blankId,
          static_cast<std::size_t>(std::max(tokenCandidates, 0))};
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
  return platform::UnicodeText::trimmingCharacters(text,
                                                   platform::UnicodeText::CharacterSet::whitespaces);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const Vocabulary& vocabulary, int blankId) {
  NestedFrames frames(logProbs);
  return greedyDecode(frames, vocabulary, blankId);
}

std::string ctcGreedyDecode(const platform::MLMultiArray& logProbs, const Vocabulary& vocabulary,
                            int blankId) {
  if (!isDecodableArray(logProbs)) return "";
  ArrayFrames frames(logProbs);
  if (frames.width() == 0) return "";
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
  if (!isDecodableArray(logProbs)) return "";
  ArrayFrames frames(logProbs);
  if (frames.count() == 0 || frames.width() == 0) return "";
  return beamSearch(frames, frames.width(), vocabulary,
                    settingsOf(lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates));
}

}  // namespace sonarelle
