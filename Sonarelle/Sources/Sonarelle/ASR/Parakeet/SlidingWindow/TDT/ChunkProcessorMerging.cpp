// Merging the token lists of two overlapping windows, the vocabulary tables the merge consults,
// and the monotonic-timestamp pass.
#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ASR/Parakeet/TokenDeduplication/SequenceMatcher.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

// Joins the token lists of two overlapping windows so that speech heard by both appears once.
// mergeChunks narrows both lists to the overlap and pairs equal tokens that lie close in time,
// first as one contiguous run and otherwise as a common subsequence. With pairs, mergeUsingMatches
// stitches the lists along them; without, midpointSplit cuts both at the middle of the overlap.
// Both move their cuts to word starts when given the splice-safe ids, which spliceSafeTokenIds
// derives from the vocabulary, while caseVariantCanonicalIds lets pieces pair up despite differing
// case.
constexpr double kSecondsPerFrame = 0.08;
// An aligned token keeps the left window's timing while it lies this close (in frames) to the
// start of the right window's decoding, where the right window has barely warmed up.
constexpr int kLeftTimingFrames = 6;

double frameStart(int timestamp) { return timestamp * kSecondsPerFrame; }

// U+2581 is the mark SentencePiece vocabularies put where a space precedes a piece; a plain
// leading space is accepted as well.
bool beginsWord(std::string_view piece) {
  return piece.starts_with("\u2581") || piece.starts_with(' ');
}

// True for an empty piece too, so spliceSafeTokenIds skips those before asking.
bool isPunctuationOrSymbols(std::string_view piece) {
  using platform::UnicodeText::CharacterSet;
  for (char32_t scalar : platform::UnicodeText::unicodeScalars(piece)) {
    if (!platform::UnicodeText::contains(CharacterSet::punctuationCharacters, scalar) &&
        !platform::UnicodeText::contains(CharacterSet::symbols, scalar)) {
      return false;
    }
  }
  return true;
}

bool isSafe(const std::unordered_set<int>& safeIds, const TokenTuple& token) {
  return safeIds.contains(token.token);
}

void append(TokenList& list, const TokenList& tokens, std::size_t from) {
  list.insert(list.end(), tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.end());
}

}  // namespace

// A token of an overlap region: its position in its list and its span in seconds.
struct ChunkProcessor::IndexedToken {
  // Position in the window's full list, not in the overlap; mergeUsingMatches needs it to get from
  // a match back to the lists it cuts.
  int index = 0;
  TokenTuple token;
  double start = 0;
  double end = 0;
};

TokenList ChunkProcessor::mergeChunks(
    TokenList left, const TokenList& right,
    const std::optional<std::unordered_set<int>>& spliceSafeTokenIds,
    const std::optional<std::unordered_map<int, int>>& caseVariantIds,
    const std::optional<SeamWindows>& seam) const {
  if (left.empty()) return right;
  if (right.empty()) return left;
  // A token is taken to last one frame. If the left list ends at frame 99 and the right begins at
  // frame 100, both values are 8.0 seconds, nothing overlaps and the lists are simply joined.
  const double leftEnd = (static_cast<double>(left.back().timestamp) + 1) * kSecondsPerFrame;
  const double rightStart = frameStart(right.front().timestamp);
  if (leftEnd <= rightStart) {
    append(left, right, 0);
    return left;
  }

  // The region is widened by overlapSeconds_ on both sides, since the two windows may time the
  // same token differently.
  std::vector<IndexedToken> overlapLeft;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double start = frameStart(left[i].timestamp);
    const double end = start + kSecondsPerFrame;
    if (end > rightStart - overlapSeconds_) {
      overlapLeft.push_back({static_cast<int>(i), left[i], start, end});
    }
  }
  std::vector<IndexedToken> overlapRight;
  for (std::size_t i = 0; i < right.size(); ++i) {
    const double start = frameStart(right[i].timestamp);
    if (start < leftEnd + overlapSeconds_) {
      overlapRight.push_back({static_cast<int>(i), right[i], start, start + kSecondsPerFrame});
    }
  }
  // One token on either side is too little to align on, so the lists are cut by time.
  if (overlapLeft.size() < 2 || overlapRight.size() < 2) {
    return midpointSplit(std::move(left), right, leftEnd, rightStart, spliceSafeTokenIds);
  }

  const bool usesVariants = caseVariantIds && !caseVariantIds->empty();
  // Ids are equal when identical or when both map to the same canonical id. The mapping serves the
  // comparison only; the merged list keeps the left token's own id.
  const auto sameToken = [&](int a, int b) {
    if (a == b) return true;
    if (!usesVariants) return false;
    const auto first = caseVariantIds->find(a);
    const auto second = caseVariantIds->find(b);
    return first != caseVariantIds->end() && second != caseVariantIds->end() &&
           first->second == second->second;
  };
  // The time limit keeps a repeated word from pairing with a distant occurrence. With an overlap
  // of 2 seconds, 12 frames apart (0.96 s) still pairs and 13 (1.04 s) does not.
  const auto equivalent = [&](const IndexedToken& a, const IndexedToken& b) {
    return sameToken(a.token.token, b.token.token) &&
           std::abs(a.start - b.start) < overlapSeconds_ / 2;
  };

  // The longest contiguous run of equivalent pairs; the first found among equal lengths.
  const std::size_t leftCount = overlapLeft.size();
  const std::size_t rightCount = overlapRight.size();
  std::size_t bestLeft = 0;
  std::size_t bestRight = 0;
  std::size_t bestLength = 0;
  for (std::size_t a = 0; a < leftCount; ++a) {
    for (std::size_t b = 0; b < rightCount; ++b) {
      std::size_t length = 0;
      while (a + length < leftCount && b + length < rightCount &&
             equivalent(overlapLeft[a + length], overlapRight[b + length])) {
        ++length;
      }
      if (length > bestLength) {
        bestLeft = a;
        bestRight = b;
        bestLength = length;
      }
    }
  }

  std::vector<std::pair<int, int>> matches;
  // A run is trusted from half of the left overlap upwards, rounded down: 4 of 9 tokens are
  // enough. A shorter one gives way to the common subsequence, which may skip tokens that differ.
  if (bestLength >= std::max<std::size_t>(1, leftCount / 2)) {
    for (std::size_t k = 0; k < bestLength; ++k) {
      matches.emplace_back(static_cast<int>(bestLeft + k), static_cast<int>(bestRight + k));
    }
  } else {
    for (const SequenceMatch& match :
         SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, equivalent)) {
      matches.emplace_back(match.leftStartIndex, match.rightStartIndex);
    }
  }
  if (matches.empty()) {
    return midpointSplit(std::move(left), right, leftEnd, rightStart, spliceSafeTokenIds);
  }
  return mergeUsingMatches(matches, overlapLeft, overlapRight, std::move(left), right,
                           spliceSafeTokenIds, seam);
}

TokenList ChunkProcessor::midpointSplit(
    TokenList left, const TokenList& right, double leftEnd, double rightStart,
    const std::optional<std::unordered_set<int>>& spliceSafeTokenIds) {
  const double middle = (leftEnd + rightStart) / 2;
  const auto firstFrom = [middle](const TokenList& list) {
    const auto at = std::find_if(list.begin(), list.end(), [middle](const TokenTuple& token) {
      return frameStart(token.timestamp) >= middle;
    });
    return static_cast<std::size_t>(at - list.begin());
  };
  std::size_t cutLeft = firstFrom(left);
  std::size_t cutRight = firstFrom(right);
  if (spliceSafeTokenIds) {
    // The left list finishes the word it is in; the right list resumes at its next word start.
    if (cutLeft > 0 && cutLeft < left.size()) {
      while (cutLeft < left.size() && !isSafe(*spliceSafeTokenIds, left[cutLeft])) ++cutLeft;
    }
    std::size_t next = cutRight;
    while (next < right.size() && !isSafe(*spliceSafeTokenIds, right[next])) ++next;
    // When no word start follows, the cut stays where it was, so the rest of the right list is
    // kept.
    if (next < right.size()) cutRight = next;
  }
  left.resize(cutLeft);
  append(left, right, cutRight);
  return left;
}

// Needs a non-empty list of matches that ascend on both sides: the first and last are used without
// a check, and the gap sizes are unsigned differences between neighbours.
TokenList ChunkProcessor::mergeUsingMatches(
    const std::vector<std::pair<int, int>>& matches, const std::vector<IndexedToken>& overlapLeft,
    const std::vector<IndexedToken>& overlapRight, TokenList left, const TokenList& right,
    const std::optional<std::unordered_set<int>>& spliceSafeTokenIds,
    const std::optional<SeamWindows>& seam) const {
  const std::size_t n = matches.size();
  std::vector<std::size_t> leftAt(n);
  std::vector<std::size_t> rightAt(n);
  TokenList matched(n);
  for (std::size_t k = 0; k < n; ++k) {
    leftAt[k] = static_cast<std::size_t>(overlapLeft[static_cast<std::size_t>(matches[k].first)].index);
    rightAt[k] =
        static_cast<std::size_t>(overlapRight[static_cast<std::size_t>(matches[k].second)].index);
    // Id and confidence come from the left token in any case; realignment replaces just the
    // timestamp and duration.
    matched[k] = left[leftAt[k]];
    if (!seam) continue;
    const TokenTuple& fromRight = right[rightAt[k]];
    const int rightDistance = fromRight.timestamp - seam->right.decodeStart;
    const int leftDistance = seam->left.end - left[leftAt[k]].timestamp;
    // Take a right window decoding from frame 180 and a left one ending at 187. A token at 184 on
    // the right and 183 on the left is 4 frames from each edge and keeps the left timing; at 185
    // on the left it is 2 from that edge, so the right timing is used.
    if (rightDistance < kLeftTimingFrames && rightDistance <= leftDistance) continue;
    matched[k].timestamp = fromRight.timestamp;
    matched[k].duration = fromRight.duration;
  }

  // Everything from the first match on; left[0 ..< leftAt[0]] stays in place.
  TokenList merged;
  for (std::size_t k = 0; k < n; ++k) {
    merged.push_back(matched[k]);
    if (k + 1 == n) break;
    const std::size_t leftGap = leftAt[k + 1] - leftAt[k] - 1;
    const std::size_t rightGap = rightAt[k + 1] - rightAt[k] - 1;
    // Between two matches the side with more tokens fills the gap, and a tie goes to the left. One
    // left token against two right ones means both right tokens are taken.
    const bool fromRight = rightGap > leftGap;
    const TokenList& source = fromRight ? right : left;
    const std::size_t first = (fromRight ? rightAt[k] : leftAt[k]) + 1;
    const std::size_t count = fromRight ? rightGap : leftGap;
    // A left gap moves with the timing its matched token received.
    const int shift = fromRight ? 0 : matched[k].timestamp - left[leftAt[k]].timestamp;
    const int lowest = matched[k].timestamp;
    const int highest = matched[k + 1].timestamp;
    for (std::size_t i = first; i < first + count; ++i) {
      TokenTuple token = source[i];
      // The limits keep a gap token between its two matched neighbours after their timing changed.
      // If those are themselves out of order, the earlier match's timestamp is used.
      if (seam) token.timestamp = std::max(lowest, std::min(token.timestamp + shift, highest));
      merged.push_back(token);
    }
  }

  // The left tokens that complete a word cut after the last match, needed before the left
  // list is cut back.
  TokenList leftCompletion;
  // Collects nothing when the token after the last match already starts a word or is punctuation.
  if (spliceSafeTokenIds) {
    for (std::size_t i = leftAt[n - 1] + 1;
         i < left.size() && !isSafe(*spliceSafeTokenIds, left[i]); ++i) {
      leftCompletion.push_back(left[i]);
    }
  }
  // Right tokens ahead of the first match are dropped here, as the left list covers that stretch.
  left.resize(leftAt[0]);
  append(left, merged, 0);
  TokenList& output = left;

  const std::size_t tail = rightAt[n - 1] + 1;
  if (tail == right.size()) return output;
  // A right list that continues with a word start or punctuation can be joined as it is.
  if (!spliceSafeTokenIds || isSafe(*spliceSafeTokenIds, right[tail])) {
    append(output, right, tail);
    return output;
  }
  // The right list goes on inside a word: take that word whole from the right list when it
  // starts there and the output has a word to give up for it.
  const auto wordStart =
      wordInitialIndex(right, static_cast<int>(rightAt[n - 1]), *spliceSafeTokenIds);
  // The order of the tests matters, because popSeamWord changes the output. If the last match is
  // on "cript" and the right list holds "▁trans", "cript", "ion", the output gives up its
  // "▁trans", "cript" and the right list is appended from "▁trans".
  if (wordStart && popSeamWord(output, *spliceSafeTokenIds)) {
    append(output, right, static_cast<std::size_t>(*wordStart));
    return output;
  }
  // Otherwise the left list finishes its own word and the right list's remaining fragment is
  // skipped up to the next word start. If there is none, the whole tail is appended so that no
  // text is lost.
  append(output, leftCompletion, 0);
  std::size_t resume = tail;
  while (resume < right.size() && !isSafe(*spliceSafeTokenIds, right[resume])) ++resume;
  append(output, right, resume < right.size() ? resume : tail);
  return output;
}

// Walks back from endingAt to the nearest splice-safe token, which may be endingAt itself, and
// returns nothing if the list has none up to there.
std::optional<int> ChunkProcessor::wordInitialIndex(const TokenList& tokens, int endingAt,
                                                    const std::unordered_set<int>& safeIds) {
  for (int i = endingAt; i >= 0; --i) {
    if (isSafe(safeIds, tokens[static_cast<std::size_t>(i)])) return i;
  }
  return std::nullopt;
}

// Removes the last splice-safe token and all that follow it. Without such a token the list is left
// untouched and false is returned.
bool ChunkProcessor::popSeamWord(TokenList& tokens, const std::unordered_set<int>& safeIds) {
  for (auto i = tokens.size(); i > 0; --i) {
    if (!isSafe(safeIds, tokens[i - 1])) continue;
    tokens.resize(i - 1);
    return true;
  }
  return false;
}

// Collects the ids before which a list can be cut without splitting a word. An empty vocabulary
// gives no set at all, which turns off the word handling in the merge, whereas an empty set would
// make no token a valid cut.
std::optional<std::unordered_set<int>> ChunkProcessor::spliceSafeTokenIds(
    const std::unordered_map<int, std::string>& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  std::unordered_set<int> safe;
  for (const auto& [id, piece] : vocabulary) {
    if (piece.empty()) continue;
    if (beginsWord(piece) || isPunctuationOrSymbols(piece)) safe.insert(id);
  }
  return safe;
}

// Maps pieces that differ only in case to one shared id. If "▁The" is 12 and "▁the" is 40, both
// map to 40, the lower-case one.
std::optional<std::unordered_map<int, int>> ChunkProcessor::caseVariantCanonicalIds(
    const std::unordered_map<int, std::string>& vocabulary) {
  if (vocabulary.empty()) return std::nullopt;
  // Pieces compare by canonical equivalence, so they are grouped by their composed form.
  std::unordered_map<std::string, std::vector<int>> groups;
  for (const auto& [id, piece] : vocabulary) {
    groups[platform::UnicodeText::nfc(platform::UnicodeText::lowercased(piece))].push_back(id);
  }
  std::unordered_map<int, int> canonical;
  for (const auto& [key, ids] : groups) {
    // A piece without variants gets no entry; mergeChunks then accepts it only when the ids are
    // identical.
    if (ids.size() < 2) continue;
    std::optional<int> lowerCase;
    int smallest = ids.front();
    for (int id : ids) {
      smallest = std::min(smallest, id);
      // A piece equal to its own lower-cased form is the preferred target. Taking the smallest
      // such id, or the smallest id of the group if none is lower-case, makes the outcome
      // independent of the map's iteration order.
      if (platform::UnicodeText::nfc(vocabulary.at(id)) != key) continue;
      if (!lowerCase || id < *lowerCase) lowerCase = id;
    }
    for (int id : ids) canonical[id] = lowerCase.value_or(smallest);
  }
  if (canonical.empty()) return std::nullopt;
  return canonical;
}

// Raises a timestamp that falls behind its predecessor and leaves the token order alone: 5, 9, 7,
// 10 becomes 5, 9, 9, 10. Going from left to right carries a raised value on to later tokens.
TokenList ChunkProcessor::enforceMonotonicTimestamps(TokenList tokens) {
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
  }
  return tokens;
}

}  // namespace sonarelle
