// NemotronVocabularyBias steers greedy decoding towards a caller's terms. The terms' written
// forms, spelled in the tokenizer's piece alphabet ("New York" as "▁new▁york"), sit in a trie;
// at each joint step candidates() names the tokens whose piece would start a term, or continue
// one the recently emitted text has begun, each with an additive logit boost. observe() reports
// every emitted token. Matching ignores letter case (lower-cased, NFC).
//
// One recogniser owns its bias alone; it is not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace sonarelle {

class NemotronVocabularyBias {
 public:
  struct Candidate {
    int tokenId = 0;
    float boost = 0;

    friend bool operator==(const Candidate&, const Candidate&) = default;
  };

  // A term's boost is its weight when present and at most this; larger weights are rescoring
  // values, not logit bonuses, and take the default.
  static constexpr float kWeightCeiling = 6.0f;

  // Nothing when no term has a usable surface: a boost above 0 and at least 3 characters
  // (2 with a CJK scalar) besides white space. `pieces` maps token ids to their raw pieces;
  // pieces in angle brackets (tags, "<blank>") are left out.
  static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                      const std::map<int, std::string>& pieces,
                                                      float defaultBoost);

  // Appends the token's piece to the remembered text; unknown tokens change nothing.
  void observe(int tokenId);
  // Forgets the emitted text.
  void resetMatchState();
  // The remembered text, to put back after decoding that is undone.
  using MatchState = std::u32string;
  MatchState matchState() const { return tail_; }
  void restoreMatchState(MatchState state);
  // The tokens to boost at the next step, each once with the largest boost offered; the same
  // list until the next known token is observed.
  const std::vector<Candidate>& candidates();

  // The surfaces of a term that the bias keeps (text, then aliases), unchanged.
  static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);
  // A surface in piece form: normalised, every word led by "▁" (none for text that starts with a
  // CJK scalar), white space dropped.
  static std::u32string pieceForm(const std::string& surface);
  // The text as pieces and terms are compared: lower-cased, then NFC.
  static std::u32string normalised(const std::string& text);
  static bool isCJKScalar(char32_t scalar);

 private:
  struct Entry {
    std::u32string pieceForm;
    float boost = 0;
  };
  struct TrieNode {
    std::map<char32_t, std::unique_ptr<TrieNode>> children;
    std::vector<int> entryIndices;
  };

  NemotronVocabularyBias() = default;
  // Offers `entry`'s continuations from `offset` to `into`, each id keeping its largest boost.
  void accumulate(const Entry& entry, std::size_t offset, std::unordered_map<int, float>& into) const;
  // The ids accumulate offers for entry `index` from `offset`, looked up once and remembered.
  const std::vector<int>& continuationIds(std::size_t index, std::size_t offset);
  static float boostOf(const CustomVocabularyTerm& term, float defaultBoost);

  std::vector<Entry> entries_;
  TrieNode trieRoot_;
  std::unordered_map<int, float> freshStartCandidates_;
  // The same as a list, and each id's place in it, so a recomputation copies a flat list.
  std::vector<Candidate> freshStartList_;
  std::unordered_map<int, std::size_t> freshStartIndex_;
  std::unordered_map<std::u32string, std::vector<int>> idsByPiece_;
  std::unordered_map<int, std::u32string> pieceById_;
  std::u32string tail_;
  std::size_t tailCap_ = 0;
  std::optional<std::vector<Candidate>> cached_;
  std::unordered_map<std::uint64_t, std::vector<int>> continuationMemo_;  // (entry << 32 | offset) → ids
};

}  // namespace sonarelle
