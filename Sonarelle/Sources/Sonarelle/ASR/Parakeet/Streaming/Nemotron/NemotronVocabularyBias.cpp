/*
 * Offers token boosts that favour a list of terms, by matching the end of the emitted text against
 * a trie of their piece forms. make() builds the entries, the piece index, the trie and the
 * fresh-start list once, and returns null if no surface qualifies. After that only the remembered
 * tail, the cached candidate list and the continuation memo change. observe(), resetMatchState()
 * and restoreMatchState() alter the tail and drop the cache, and candidates() rebuilds it on
 * demand.
 */
#include "ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.h"

#include <cmath>

#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

namespace UnicodeText = platform::UnicodeText;

constexpr char32_t kWordMarker = U'\u2581';
// Pieces of the marker and a single scalar start too many words to start a term.
constexpr std::size_t kFreshStartMinimumScalars = 2;

bool containsCJK(const std::u32string& scalars) {
  for (const char32_t scalar : scalars) {
    if (NemotronVocabularyBias::isCJKScalar(scalar)) return true;
  }
  return false;
}

bool isWhitespaceCharacter(const std::string& character) {
  const std::u32string scalars = UnicodeText::unicodeScalars(character);
  return !scalars.empty() && UnicodeText::isWhiteSpace(scalars.front());
}

bool isSpecialPiece(const std::string& piece) {
  return piece.size() >= 2 && piece.front() == '<' && piece.back() == '>';
}

}  // namespace

bool NemotronVocabularyBias::isCJKScalar(char32_t s) {
  // The ranges cover kana, Hangul syllables and ideographs up to U+FAFF; ideographs in the
  // supplementary planes do not count.
  return (s >= 0x3040 && s <= 0x30FF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0x4E00 && s <= 0x9FFF) ||
         (s >= 0xAC00 && s <= 0xD7AF) || (s >= 0xF900 && s <= 0xFAFF);
}

std::u32string NemotronVocabularyBias::normalised(const std::string& text) {
  return UnicodeText::unicodeScalars(UnicodeText::nfc(UnicodeText::lowercased(text)));
}

float NemotronVocabularyBias::boostOf(const CustomVocabularyTerm& term, float defaultBoost) {
  const std::optional<float>& weight = term.weight();
  // A weight of zero or below is returned as it is, which makes usableSurfaces reject the term;
  // NaN and weights above the ceiling take the default.
  if (weight && !std::isnan(*weight) && *weight <= kWeightCeiling) return *weight;
  return defaultBoost;
}

std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const CustomVocabularyTerm& term,
                                                                float defaultBoost) {
  std::vector<std::string> surfaces;
  // Written as a negation so that a NaN boost is rejected as well.
  if (!(boostOf(term, defaultBoost) > 0)) return surfaces;
  std::vector<std::string> candidates{term.text()};
  if (term.aliases()) candidates.insert(candidates.end(), term.aliases()->begin(), term.aliases()->end());
  for (const std::string& surface : candidates) {
    std::size_t count = 0;
    for (const std::string& character : UnicodeText::characters(surface)) {
      if (!isWhitespaceCharacter(character)) ++count;
    }
    // "AI" has two characters and is dropped, while "東京" also has two and is kept.
    const std::size_t threshold = containsCJK(UnicodeText::unicodeScalars(surface)) ? 2 : 3;
    if (count >= threshold) surfaces.push_back(surface);
  }
  return surfaces;
}

std::u32string NemotronVocabularyBias::pieceForm(const std::string& surface) {
  const std::string text = UnicodeText::fromUnicodeScalars(normalised(surface));
  const std::u32string scalars = UnicodeText::unicodeScalars(text);
  const bool cjkStart = !scalars.empty() && isCJKScalar(scalars.front());
  std::u32string form;
  // For a CJK start this stays true even after white space, so no marker is ever added. Otherwise
  // each gap sets it to false and the next character puts in a single marker, however wide the
  // gap.
  bool inWord = cjkStart;
  for (const std::string& character : UnicodeText::characters(text)) {
    if (isWhitespaceCharacter(character)) {
      inWord = cjkStart;
      continue;
    }
    if (!inWord) form.push_back(kWordMarker);
    form.append(UnicodeText::unicodeScalars(character));
    inWord = true;
  }
  return form;
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<CustomVocabularyTerm>& terms,
                                                                     const std::map<int, std::string>& pieces,
                                                                     float defaultBoost) {
  std::unique_ptr<NemotronVocabularyBias> bias(new NemotronVocabularyBias());
  for (const CustomVocabularyTerm& term : terms) {
    const float boost = boostOf(term, defaultBoost);
    for (const std::string& surface : usableSurfaces(term, defaultBoost)) {
      Entry entry{pieceForm(surface), boost};
      // The longest form bounds the text worth remembering: a longer suffix could not be the start
      // of any entry.
      bias->tailCap_ = std::max(bias->tailCap_, entry.pieceForm.size());
      bias->entries_.push_back(std::move(entry));
    }
  }
  if (bias->entries_.empty()) return nullptr;

  for (const auto& [id, piece] : pieces) {
    if (isSpecialPiece(piece)) continue;
    std::u32string key = normalised(piece);
    // Pieces that differ only in case share a key, so "New" and "new" are both offered wherever
    // the form reads "new".
    bias->idsByPiece_[key].push_back(id);
    bias->pieceById_[id] = std::move(key);
  }
  for (std::size_t i = 0; i < bias->entries_.size(); ++i) {
    TrieNode* node = &bias->trieRoot_;
    for (const char32_t scalar : bias->entries_[i].pieceForm) {
      std::unique_ptr<TrieNode>& child = node->children[scalar];
      if (!child) child = std::make_unique<TrieNode>();
      node = child.get();
      // Every node on an entry's path lists it, not just the last, so a partial match finds all
      // entries that begin with the matched text.
      node->entryIndices.push_back(static_cast<int>(i));
    }
  }
  // This needs idsByPiece_ filled, because accumulate looks up every prefix there.
  for (const Entry& entry : bias->entries_) bias->accumulate(entry, 0, bias->freshStartCandidates_);
  for (const auto& [id, boost] : bias->freshStartCandidates_) {
    bias->freshStartIndex_[id] = bias->freshStartList_.size();
    bias->freshStartList_.push_back(Candidate{id, boost});
  }
  return bias;
}

void NemotronVocabularyBias::accumulate(const Entry& entry, std::size_t offset,
                                        std::unordered_map<int, float>& into) const {
  const std::u32string& form = entry.pieceForm;
  // A fully matched entry has nothing left to offer.
  if (offset >= form.size()) return;
  const bool markerStart = offset == 0 && form.front() == kWordMarker;
  std::u32string prefix;
  std::size_t nonMarker = 0;
  for (std::size_t i = offset; i < form.size(); ++i) {
    prefix.push_back(form[i]);
    if (form[i] != kWordMarker) ++nonMarker;
    if (prefix.size() == 1 && prefix.front() == kWordMarker) continue;
    const auto found = idsByPiece_.find(prefix);
    if (found == idsByPiece_.end()) continue;
    // Applies only at the start of a marked form. For "▁new", the piece "▁n" is refused, but "▁ne"
    // and "▁new" are offered. Once "▁new" of "▁new▁york" has been emitted, the offset is 4 and
    // "▁y" is allowed.
    if (markerStart && nonMarker < kFreshStartMinimumScalars) continue;
    for (const int id : found->second) {
      const auto [slot, inserted] = into.try_emplace(id, entry.boost);
      if (!inserted && entry.boost > slot->second) slot->second = entry.boost;
    }
  }
}

const std::vector<int>& NemotronVocabularyBias::continuationIds(std::size_t index, std::size_t offset) {
  // Entry 2 at offset 4 gives 2 × 2^32 + 4 = 8,589,934,596. The pairs stay distinct as long as the
  // offset fits 32 bits.
  const std::uint64_t key = (static_cast<std::uint64_t>(index) << 32) | static_cast<std::uint64_t>(offset);
  const auto found = continuationMemo_.find(key);
  if (found != continuationMemo_.end()) return found->second;
  std::unordered_map<int, float> offered;
  accumulate(entries_[index], offset, offered);
  std::vector<int>& ids = continuationMemo_[key];
  // The boosts are dropped because all ids here come from one entry; candidates() applies that
  // entry's boost.
  for (const auto& [id, boost] : offered) ids.push_back(id);
  return ids;
}

void NemotronVocabularyBias::observe(int tokenId) {
  const auto found = pieceById_.find(tokenId);
  if (found == pieceById_.end()) return;
  tail_.append(found->second);
  if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
  // The cached list depends on the tail. Dropping it also ends the life of the vector that
  // candidates() last returned by reference, so callers must not hold on to that reference.
  cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
  tail_.clear();
  cached_.reset();
}

void NemotronVocabularyBias::restoreMatchState(MatchState state) {
  tail_ = std::move(state);
  cached_.reset();
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
  if (cached_) return *cached_;
  std::unordered_map<int, float> continuations;
  const std::size_t n = tail_.size();
  // Tries each suffix of the tail as the beginning of an entry. With the tail "▁in▁new", the
  // suffix "▁new" reaches a node of "▁new▁york", and the continuation is looked up from offset 4.
  for (std::size_t i = n - std::min(tailCap_, n); i < n; ++i) {
    const TrieNode* node = &trieRoot_;
    for (std::size_t j = i; j < n && node; ++j) {
      const auto child = node->children.find(tail_[j]);
      node = child == node->children.end() ? nullptr : child->second.get();
    }
    if (!node) continue;
    for (const int e : node->entryIndices) {
      const std::size_t index = static_cast<std::size_t>(e);
      const float boost = entries_[index].boost;
      for (const int id : continuationIds(index, n - i)) {
        const auto [slot, inserted] = continuations.try_emplace(id, boost);
        if (!inserted && boost > slot->second) slot->second = boost;
      }
    }
  }
  // Fresh starts are always offered, even in the middle of a match. They are copied first so that
  // the stored indices are valid in the result; a continuation then raises an existing boost or
  // adds a new id, which keeps ids unique.
  std::vector<Candidate> result = freshStartList_;
  for (const auto& [id, boost] : continuations) {
    const auto fresh = freshStartIndex_.find(id);
    if (fresh == freshStartIndex_.end()) {
      result.push_back(Candidate{id, boost});
    } else if (boost > result[fresh->second].boost) {
      result[fresh->second].boost = boost;
    }
  }
  cached_ = std::move(result);
  return *cached_;
}

}  // namespace sonarelle
