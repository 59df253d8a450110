// Which tokens of a re-decoded seam gap belong in the gap: comparable word texts, the words
// beside the gap, the cut of a candidate to whole words that repeat neither neighbour, and the
// confidence test.
#include <algorithm>
#include <cstdlib>

#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

using platform::UnicodeText::CharacterSet;
using platform::UnicodeText::contains;

constexpr char32_t kWordBoundary = U'\u2581';
constexpr int kSameWordFrames = 2;   // a first word this close to its neighbour repeats it
constexpr int kCompareWordFrames = 6;
constexpr float kConfidentMedian = 0.7f;

bool isPunctuationOrSymbol(char32_t scalar) {
  return contains(CharacterSet::punctuationCharacters, scalar) ||
         contains(CharacterSet::symbols, scalar);
}

// The pointer refers into the vocabulary and stays good while that entry exists. Null means an
// unknown id, which callers treat differently from an empty piece.
const std::string* pieceOf(const ChunkProcessor::Vocabulary& vocabulary, int id) {
  const auto found = vocabulary.find(id);
  return found == vocabulary.end() ? nullptr : &found->second;
}

// A piece that is missing, empty or holds a scalar outside punctuation and symbols.
bool isMissingEmptyOrWordPiece(const ChunkProcessor::Vocabulary& vocabulary, int id) {
  const std::string* piece = pieceOf(vocabulary, id);
  return piece == nullptr || piece->empty() || !ChunkProcessor::isPunctuationOrSymbolPiece(*piece);
}

// Without a set of safe ids every token counts as a word of its own. With one, a token starts a
// word only if its id is in the set and its piece is not pure punctuation or symbols, so a comma
// stays with the word before it.
bool isWordStart(int id, const std::optional<std::unordered_set<int>>& safeIds,
                 const ChunkProcessor::Vocabulary& vocabulary) {
  if (!safeIds) return true;
  return safeIds->contains(id) && isMissingEmptyOrWordPiece(vocabulary, id);
}

}  // namespace

bool ChunkProcessor::isPunctuationOrSymbolPiece(const std::string& piece) {
  if (piece.empty()) return false;
  for (char32_t scalar : platform::UnicodeText::unicodeScalars(piece)) {
    if (!isPunctuationOrSymbol(scalar)) return false;
  }
  return true;
}

// Reduces a word to a form in which case, accents, width, punctuation and boundary marks don't
// matter: "Café," gives "cafe". A word of punctuation alone gives an empty string.
std::string ChunkProcessor::comparableWord(const std::vector<int>& tokenIds,
                                           const Vocabulary& vocabulary) {
  std::u32string kept;
  for (int id : tokenIds) {
    const std::string* piece = pieceOf(vocabulary, id);
    if (!piece) {
      // An unknown id is spelled out, such as "#57", so it equals only the same id. Text from the
      // vocabulary can't produce this form, because '#' is punctuation and is filtered out below.
      kept.push_back(U'#');
      for (char digit : std::to_string(id)) kept.push_back(static_cast<char32_t>(digit));
      continue;
    }
    for (char32_t scalar : platform::UnicodeText::unicodeScalars(*piece)) {
      if (scalar != kWordBoundary && !isPunctuationOrSymbol(scalar)) kept.push_back(scalar);
    }
  }
  return platform::UnicodeText::folding(
      platform::UnicodeText::fromUnicodeScalars(kept),
      {.caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = true});
}

// Walks from `from` in direction `step` past punctuation to an anchor token, then widens the
// anchor to its whole word. `from` must be a valid index. If the list ends first, the last token
// reached is the anchor, even if it is punctuation.
ChunkProcessor::NeighborWord ChunkProcessor::neighborWord(
    const TokenList& tokens, int from, int step,
    const std::optional<std::unordered_set<int>>& spliceSafeTokenIds, const Vocabulary& vocabulary) {
  const int count = static_cast<int>(tokens.size());
  int i = from;
  while (true) {
    const int next = i + step;
    if (next < 0 || next >= count) break;
    if (vocabulary.empty() || isMissingEmptyOrWordPiece(vocabulary, tokens[i].token)) break;
    i = next;
  }
  const TokenTuple& anchor = tokens[static_cast<std::size_t>(i)];
  if (!spliceSafeTokenIds) return {comparableWord({anchor.token}, vocabulary), anchor.timestamp};

  // Finds the first token with the anchor's id and timestamp. The search needs no bounds test,
  // because the anchor itself is in the list.
  int u = 0;
  while (tokens[u].token != anchor.token || tokens[u].timestamp != anchor.timestamp) ++u;
  // If no token from 1 to u starts a word, the word is taken to begin at index 0.
  int start = 0;
  for (int k = u; k >= 1; --k) {
    if (isWordStart(tokens[k].token, spliceSafeTokenIds, vocabulary)) {
      start = k;
      break;
    }
  }
  int end = start + 1;
  while (end < count && !isWordStart(tokens[end].token, spliceSafeTokenIds, vocabulary)) ++end;
  std::vector<int> ids;
  for (int k = start; k < end; ++k) ids.push_back(tokens[k].token);
  // The timestamp is that of the word's first token, even when the anchor is a later piece, so it
  // can be compared with the first token of a candidate word.
  return {comparableWord(ids, vocabulary), tokens[start].timestamp};
}

// Selects by frame, completes the last word, then removes what repeats the neighbours. The four
// window arrays are parallel and are read at the same index. The result may be empty.
TokenList ChunkProcessor::spliceCandidate(
    const std::vector<int>& windowTokens, const std::vector<int>& windowTimestamps,
    const std::vector<float>& windowConfidences, const std::vector<int>& windowDurations,
    int gapStartFrame, int gapEndFrame, const std::optional<NeighborWord>& leadWord, const NeighborWord& tailWord,
    const std::optional<std::unordered_set<int>>& spliceSafeTokenIds, const Vocabulary& vocabulary) {
  const auto startsWord = [&](const TokenTuple& token) {
    return isWordStart(token.token, spliceSafeTokenIds, vocabulary);
  };
  const int count = static_cast<int>(windowTokens.size());

  // Selection.
  TokenList candidate;
  int lastSelected = -1;
  for (int k = 0; k < count; ++k) {
    const int t = windowTimestamps[k];
    // With a lead word the start frame itself is excluded. For a gap from 10 to 20, frames 11 to
    // 18 are taken with a lead word and 10 to 18 without one.
    const bool afterStart = leadWord ? t > gapStartFrame : t >= gapStartFrame;
    if (t < gapEndFrame - 1 && afterStart) {
      candidate.push_back({windowTokens[k], t, windowConfidences[k], windowDurations[k]});
      lastSelected = k;
    }
  }

  // Tail-word completion: the rest of a word that began inside the gap.
  bool overran = false;
  // Without safe ids each token is already a whole word, so there is nothing to complete.
  if (lastSelected >= 0 && spliceSafeTokenIds) {
    for (int k = lastSelected + 1; k < count; ++k) {
      const int id = windowTokens[k];
      if (!spliceSafeTokenIds->empty() && spliceSafeTokenIds->contains(id)) {
        // A safe id normally begins the next word and ends the completion. Known punctuation is
        // the exception: it is taken along if another token follows whose id is not safe.
        const bool stop = vocabulary.empty() || isMissingEmptyOrWordPiece(vocabulary, id) ||
                          k == count - 1 || spliceSafeTokenIds->contains(windowTokens[k + 1]);
        if (stop) break;
      }
      const int t = windowTimestamps[k];
      if (t >= gapEndFrame) overran = true;
      // Timestamps are held inside the gap: with gapEndFrame 20, a token at frame 21 is stored at
      // 19. The overrun is noted beforehand, as the stored value no longer shows it.
      candidate.push_back({id, std::min(t, gapEndFrame - 1), windowConfidences[k],
                           windowDurations[k]});
    }
  }

  // Drops leading pieces of a word that began before the gap; if no token starts a word, nothing
  // remains.
  const auto trimHead = [&] {
    std::size_t drop = 0;
    while (drop < candidate.size() && !startsWord(candidate[drop])) ++drop;
    candidate.erase(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(drop));
  };
  // Splits the candidate into half-open index ranges. Any erasure makes them stale, so deduplicate
  // computes them anew on each pass.
  const auto wordRanges = [&] {
    std::vector<std::pair<int, int>> ranges;
    const int n = static_cast<int>(candidate.size());
    for (int k = 0; k < n; ++k) {
      if (k == 0 || startsWord(candidate[k])) {
        if (!ranges.empty()) ranges.back().second = k;
        ranges.push_back({k, n});
      }
    }
    return ranges;
  };
  const auto text = [&](std::pair<int, int> range) {
    std::vector<int> ids;
    for (int k = range.first; k < range.second; ++k) ids.push_back(candidate[k].token);
    return comparableWord(ids, vocabulary);
  };
  const auto erase = [&](std::pair<int, int> range) {
    candidate.erase(candidate.begin() + range.first, candidate.begin() + range.second);
  };
  // Removes the word at the candidate's end (`last`) or front while it repeats `neighbour`.
  const auto deduplicate = [&](const NeighborWord& neighbour, bool last) {
    while (true) {
      const auto ranges = wordRanges();
      if (ranges.empty()) return;
      const auto word = last ? ranges.back() : ranges.front();
      // Within 2 frames the word goes whatever its text; from 3 to 6 frames it goes only if the
      // texts match; beyond that it stays. With a neighbour at frame 40, a word at 38 is removed,
      // one at 35 only if equal, and one at 33 is kept.
      const int d = std::abs(candidate[word.first].timestamp - neighbour.timestamp);
      if (d > kSameWordFrames) {
        // An empty neighbour text would match any word made of punctuation alone, so it is not
        // compared.
        if (neighbour.text.empty() || d > kCompareWordFrames) return;
        if (text(word) != neighbour.text) return;
      }
      erase(word);
    }
  };

  trimHead();
  // A last word that reached the gap's end is removed whole, before the neighbours are compared.
  if (overran) {
    const auto ranges = wordRanges();
    if (!ranges.empty()) erase(ranges.back());
  }
  if (leadWord) deduplicate(*leadWord, false);
  deduplicate(tailWord, true);
  // Leaves at most one punctuation token at the end: "go", ".", "?" becomes "go", ".". An unknown
  // piece stops the loop.
  while (candidate.size() >= 2 && !vocabulary.empty()) {
    const std::string* lastPiece = pieceOf(vocabulary, candidate.back().token);
    const std::string* beforePiece = pieceOf(vocabulary, candidate[candidate.size() - 2].token);
    if (!lastPiece || !beforePiece || !isPunctuationOrSymbolPiece(*lastPiece) ||
        !isPunctuationOrSymbolPiece(*beforePiece)) {
      break;
    }
    candidate.pop_back();
  }
  trimHead();
  return candidate;
}

// Sorts a copy, so the candidate keeps its order. For an even count the upper middle value is
// used: 0.4, 0.6, 0.8, 0.9 gives 0.8 and passes.
bool ChunkProcessor::isConfidentSplice(const TokenList& candidate) {
  if (candidate.empty()) return false;
  std::vector<float> confidences;
  confidences.reserve(candidate.size());
  for (const TokenTuple& token : candidate) confidences.push_back(token.confidence);
  std::sort(confidences.begin(), confidences.end());
  return confidences[confidences.size() / 2] >= kConfidentMedian;
}

}  // namespace sonarelle
