// The word-piece helpers of AsrManager and the seam rule of a window decoded again from the last
// word of the transcript so far.
#include <algorithm>
#include <cstdlib>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "Foundation/UnicodeText.h"
#include "Shared/ASRConstants.h"

namespace sonarelle {

namespace {

namespace Unicode = platform::UnicodeText;
using Unicode::CharacterSet;

// Finds words in lists of word pieces and uses them to join two decodes of the same audio. A
// leading marker or space opens a word, unmarked pieces continue it, and punctuation stays outside
// unless it is a joiner such as an apostrophe. Words are compared by a core without case, markers
// or outer punctuation, together with the frame of their first piece. The seam rule walks once
// through the new pieces from the front and decides how many to drop there and whether the
// previous last word must give way.
const std::string kMarker = ASRConstants::sentencePieceWordBoundary;

bool isMarked(const std::string& piece) {
  return piece.starts_with(kMarker) || piece.starts_with(' ');
}

std::string withoutLeadingMarker(const std::string& piece) {
  return piece.starts_with(kMarker) ? piece.substr(kMarker.size()) : piece;
}

std::string replacingAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Moving past the inserted text keeps it from being searched again. The search text must not
    // be empty, since it would match at every position.
    at += to.size();
  }
  return text;
}

// The piece without one leading "▁", trimmed of white space (tab and Zs).
std::string contentOf(const std::string& piece) {
  return Unicode::trimmingCharacters(withoutLeadingMarker(piece), CharacterSet::whitespaces);
}

bool allPunctuation(const std::string& text) {
  const std::u32string scalars = Unicode::unicodeScalars(text);
  // Empty text counts as all punctuation here, so callers test for empty content themselves.
  return std::all_of(scalars.begin(), scalars.end(), [](char32_t scalar) {
    return Unicode::contains(CharacterSet::punctuationCharacters, scalar);
  });
}

bool isJoiner(const std::string& text) { return text == "'" || text == "\u2019" || text == "-"; }

// Whether the piece at `index` continues a word (the joiner case aside): its content is empty or
// holds something other than punctuation.
bool continuesWord(const std::string& piece) {
  const std::string content = contentOf(piece);
  return content.empty() || !allPunctuation(content);
}

// A joiner at `index` followed by an unmarked piece that is not punctuation.
bool joinsNext(const std::vector<std::string>& pieces, std::size_t index) {
  // The raw piece is compared, so a joiner that carries a marker does not qualify; it can open a
  // word but not continue one.
  return isJoiner(pieces[index]) && index + 1 < pieces.size() && !isMarked(pieces[index + 1]) &&
         !AsrManager::isPunctuationPiece(pieces[index + 1]);
}

// Pieces that differ only in Unicode normalisation are the same text.
bool sameText(const std::string& a, const std::string& b) {
  return a == b || Unicode::canonicallyEquivalent(a, b);
}

// Prefix by whole characters, each compared by canonical equivalence.
bool beginsWith(const std::string& text, const std::string& prefix) {
  // Comparing whole characters keeps "e" from being a prefix of a word that begins with "é", even
  // when the accent is a separate scalar. An empty prefix matches any text.
  const std::vector<std::string> characters = Unicode::characters(text);
  const std::vector<std::string> prefixCharacters = Unicode::characters(prefix);
  if (prefixCharacters.size() > characters.size()) return false;
  for (std::size_t i = 0; i < prefixCharacters.size(); ++i) {
    if (!sameText(characters[i], prefixCharacters[i])) return false;
  }
  return true;
}

std::vector<std::string> slice(const std::vector<std::string>& pieces, std::size_t begin,
                               std::size_t end) {
  return {pieces.begin() + static_cast<std::ptrdiff_t>(begin),
          pieces.begin() + static_cast<std::ptrdiff_t>(end)};
}

bool within(int a, int b, int tolerance) {
  return std::abs(static_cast<long long>(a) - b) <= tolerance;
}

}  // namespace

std::optional<int> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
  // Searches from the end for the last marked piece: "▁he", "llo", "▁wor", "ld" gives 2. A mark at
  // index 0 gives no result, because nothing would then stand before the last word. Marked
  // punctuation counts here, unlike in startsWordPiece.
  for (std::size_t i = pieces.size(); i-- > 0;) {
    if (!isMarked(pieces[i])) continue;
    if (i == 0) return std::nullopt;
    return static_cast<int>(i);
  }
  return std::nullopt;
}

bool AsrManager::isPunctuationPiece(const std::string& piece) {
  const std::string content = contentOf(piece);
  // A bare marker has empty content and is not punctuation; it may open a word whose letters
  // follow in the next piece.
  return !content.empty() && allPunctuation(content);
}

// A marked piece with letters starts a word, and marked punctuation does not. The exception is a
// joiner with text attached: "▁'" followed by "tis" starts one. The index must lie within the
// list.
bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, int index) {
  const std::string& piece = pieces[static_cast<std::size_t>(index)];
  if (!isMarked(piece)) return false;
  if (!isPunctuationPiece(piece)) return true;
  const std::string bare =
      Unicode::trimmingCharacters(replacingAll(piece, kMarker, ""), CharacterSet::whitespaces);
  if (!isJoiner(bare)) return false;
  const std::size_t next = static_cast<std::size_t>(index) + 1;
  return next < pieces.size() && !isMarked(pieces[next]) && !isPunctuationPiece(pieces[next]);
}

// Returns the index just past the word. For "▁don", "'", "t", "▁go" from 0, the apostrophe joins
// the "t" and the result is 3; for "▁yes", "," it is 1. The result is always greater than start,
// which keeps the loops that jump to it moving.
int AsrManager::wordExtent(const std::vector<std::string>& pieces, int start) {
  std::size_t a = static_cast<std::size_t>(start) + 1;
  while (a < pieces.size()) {
    if (isMarked(pieces[a])) break;
    if (continuesWord(pieces[a])) {
      a += 1;
    } else if (joinsNext(pieces, a)) {
      a += 2;
    } else {
      break;
    }
  }
  return static_cast<int>(a);
}

// Gives the form in which words are compared: "▁Don’t" and "," become "don't". Punctuation inside
// the word stays; only the edges are trimmed.
std::string AsrManager::wordCore(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  joined = Unicode::lowercased(replacingAll(replacingAll(joined, kMarker, " "), "\u2019", "'"));
  std::u32string scalars = Unicode::unicodeScalars(joined);
  const auto isEdge = [](char32_t scalar) {
    return Unicode::contains(CharacterSet::whitespaces, scalar) ||
           Unicode::contains(CharacterSet::punctuationCharacters, scalar);
  };
  const auto first = std::find_if_not(scalars.begin(), scalars.end(), isEdge);
  const auto last = std::find_if_not(scalars.rbegin(), scalars.rend(), isEdge).base();
  // With nothing but edge characters the two iterators cross, and the return here also keeps the
  // line below from dereferencing the end.
  if (first >= last) return "";
  return Unicode::fromUnicodeScalars(std::u32string_view(&*first, static_cast<std::size_t>(last - first)));
}

std::vector<AsrManager::WordRecord> AsrManager::words(const std::vector<std::string>& pieces,
                                                      const std::vector<int>& timestamps,
                                                      int limit) {
  // The limit lets a caller look only at words that start before a given index, and the other two
  // bounds keep every read inside both lists.
  const long long n = std::min({static_cast<long long>(pieces.size()), static_cast<long long>(limit),
                                static_cast<long long>(timestamps.size())});
  std::vector<WordRecord> records;
  long long i = 0;
  while (i < n) {
    if (!startsWordPiece(pieces, static_cast<int>(i))) {
      ++i;
      continue;
    }
    // wordExtent sees the whole list, so a word running past the limit is cut there and its core
    // holds only the pieces before it.
    const long long end = std::min<long long>(n, wordExtent(pieces, static_cast<int>(i)));
    records.push_back({wordCore(slice(pieces, static_cast<std::size_t>(i), static_cast<std::size_t>(end))),
                       timestamps[static_cast<std::size_t>(i)]});
    i = end;
  }
  return records;
}

std::vector<std::string> AsrManager::firstWordPieces(const std::vector<std::string>& pieces) {
  for (std::size_t a = 0; a < pieces.size(); ++a) {
    if (!startsWordPiece(pieces, static_cast<int>(a))) continue;
    return slice(pieces, a, static_cast<std::size_t>(wordExtent(pieces, static_cast<int>(a))));
  }
  return {};
}

// Returns how many tokens to drop from the end of the previous list and from the front of the
// current one. The second count is v, which moves past continuation pieces, then repeated earlier
// words, then a repeat of the last word, and finally tokens the kept transcript already holds. All
// frames must be on the same global scale.
AsrManager::SeamReconciliation AsrManager::reconcileFinalWindowSeam(
    const std::vector<int>& previousTokens, const std::vector<int>& previousTimestamps,
    int trailingWordStart, const std::vector<int>& currentTokens,
    const std::vector<int>& currentTimestamps, const std::vector<std::string>& currentPieces,
    const std::vector<std::string>& previousPieces,
    const std::vector<std::string>& suppressedPieces,
    const std::vector<int>& suppressedTimestamps, int jitterFrames, int frameTolerance) {
  const auto& P = previousTokens;
  const auto& PT = previousTimestamps;
  const auto& C = currentTokens;
  const auto& CT = currentTimestamps;
  const auto& CP = currentPieces;
  const auto& PP = previousPieces;
  const int J = jitterFrames;
  const int K = frameTolerance;
  const int count = static_cast<int>(C.size());

  // Guards.
  const int s = trailingWordStart;
  // A last word at index 0 is refused, so at least one previous token always remains. A failed
  // guard returns the empty result and leaves both sides alone.
  if (s <= 0 || s >= static_cast<int>(P.size())) return {};
  if (PT.size() != P.size() || PP.size() != P.size()) return {};
  if (CT.size() != C.size() || CP.size() != C.size() || C.empty()) return {};

  // Reference frames, in 64 bits so that offsets by the jitter cannot overflow.
  const long long W = PT[static_cast<std::size_t>(s)];
  const long long L = PT.back();
  // W is the frame where the previous last word starts, L the frame of its final token, and M the
  // latest frame in the new window.
  const long long M = *std::max_element(CT.begin(), CT.end());
  const auto frameAt = [&](int index) { return static_cast<long long>(CT[static_cast<std::size_t>(index)]); };
  const auto isWordStart = [&](int index) { return startsWordPiece(CP, index); };
  // Punctuation that sticks to what stands before it, at or before the previous last word.
  const auto isTrailingPunctuation = [&](int index) {
    return isPunctuationPiece(CP[static_cast<std::size_t>(index)]) && !isWordStart(index) &&
           frameAt(index) <= W;
  };

  // Leading continuation: pieces at the start that continue a word instead of beginning one.
  int v = 0;
  // If the window opens with "ld", "▁is", the walk stops at 1: "ld" is the tail of a word whose
  // start was not decoded here. The step of 2 stays within count, because joinsNext requires a
  // following piece.
  while (v < count) {
    const std::string& piece = CP[static_cast<std::size_t>(v)];
    if (isMarked(piece)) break;
    if (continuesWord(piece)) {
      v += 1;
    } else if (joinsNext(CP, static_cast<std::size_t>(v))) {
      v += 2;
    } else {
      break;
    }
  }
  const int lead = v;

  // Repeated earlier words.
  const std::vector<WordRecord> earlier = words(PP, PT, s);
  // Steps over words that also stand before the previous last word. Punctuation between them is
  // passed too, so that it does not end the walk early.
  while (v < count) {
    if (isTrailingPunctuation(v)) {
      ++v;
      continue;
    }
    if (!isWordStart(v)) break;
    const int end = wordExtent(CP, v);
    const std::string core = wordCore(slice(CP, static_cast<std::size_t>(v), static_cast<std::size_t>(end)));
    // A word starting more than the jitter after W cannot be an earlier one: with W = 100 and J =
    // 5, frame 106 stops the walk.
    if (frameAt(v) > W + J || core.empty()) break;
    // Both text and time must agree, so a word that was really spoken twice is kept the second
    // time.
    const bool repeated = std::any_of(earlier.begin(), earlier.end(), [&](const WordRecord& word) {
      return sameText(word.core, core) && within(word.frame, CT[static_cast<std::size_t>(v)], K);
    });
    if (!repeated) break;
    v = end;
  }

  // Cores and the first new word.
  const std::string prevCore = wordCore(slice(PP, static_cast<std::size_t>(s), PP.size()));
  // Taken from v on, so it is the first full word that is not a known repeat. It is empty when no
  // word starts there.
  const std::string curCore =
      wordCore(firstWordPieces(slice(CP, static_cast<std::size_t>(v), CP.size())));
  std::optional<int> j;
  for (int index = v; index < count; ++index) {
    if (isWordStart(index)) {
      j = index;
      break;
    }
  }

  // Decision: the new window replaces the previous last word.
  const bool reachesBeyond = M > L + J;
  // The new word must start no later than the end of the old one, allowing for jitter. Otherwise
  // it follows the old word and does not compete with it.
  const bool firstWordInReach = j && frameAt(*j) <= L + J;
  const bool coresDiffer = !curCore.empty() && !prevCore.empty() && !sameText(curCore, prevCore);
  // A different word wins if it extends the old one, if the window did not open in the middle of a
  // word, or if its first token lies before the old word. Otherwise the new reading may itself be
  // a fragment.
  const bool replaces = beginsWith(curCore, prevCore) || lead == 0 || frameAt(0) < W;
  // Say "wor" stands at W = 100, L = 102, and the window reads "world" at 100 and goes on to 120.
  // With J = 5, 120 is beyond 107, 100 is within it, and "world" begins with "wor", so the old
  // word is dropped.
  const bool dropped = reachesBeyond && firstWordInReach && coresDiffer && replaces;
  // The last word and whatever follows it go together: ten tokens with s = 8 lose two.
  const int droppedPrevious = dropped ? static_cast<int>(P.size()) - s : 0;

  // Kept previous tokens.
  const std::size_t keptCount = dropped ? static_cast<std::size_t>(s) : P.size();
  // After a drop this is the frame before the old word, so the sweep at the end no longer reaches
  // into the replaced part.
  const long long lastKept = keptCount > 0 ? PT[keptCount - 1] : -1;

  // Seen among the withheld tokens.
  bool seen = false;
  if (suppressedPieces.size() == suppressedTimestamps.size()) {
    const std::vector<WordRecord> withheld =
        words(suppressedPieces, suppressedTimestamps, static_cast<int>(suppressedPieces.size()));
    // If the decoder already withheld the previous last word near its old frame, that repeat is
    // accounted for, and an equal word among the emitted tokens is treated as a new one.
    seen = std::any_of(withheld.begin(), withheld.end(), [&](const WordRecord& word) {
      return sameText(word.core, prevCore) && within(word.frame, static_cast<int>(W), K);
    });
  }

  // The new window repeats the previous last word: skip the repeat.
  if (!dropped && !seen && j && sameText(curCore, prevCore) &&
      within(CT[static_cast<std::size_t>(*j)], static_cast<int>(W), K)) {
    // Jumps past the repeated word, including any pieces between v and its start.
    v = wordExtent(CP, *j);
    // If the transcript already ends in punctuation, the marks after the repeat are skipped too.
    // Otherwise they are left for the sweep below, which drops only what is already held, so a
    // newly decoded full stop can still reach the transcript.
    if (isPunctuationPiece(PP.back())) {
      while (v < count && isPunctuationPiece(CP[static_cast<std::size_t>(v)]) && !isWordStart(v)) ++v;
    }
  }

  // Final sweep over tokens the kept transcript already holds.
  while (v < count) {
    if (isTrailingPunctuation(v)) {
      ++v;
      continue;
    }
    // Nothing this far past the last kept token can be a repeat, so the sweep ends.
    if (frameAt(v) > lastKept + J) break;
    // A word is judged as a unit and a stray piece alone. If any piece of the word has no equal id
    // within K frames among the kept tokens, the whole word stays, so it is not published without
    // its beginning.
    const int end = isWordStart(v) ? wordExtent(CP, v) : v + 1;
    bool held = keptCount > 0;
    for (int i = v; i < end && held; ++i) {
      const std::size_t at = static_cast<std::size_t>(i);
      held = false;
      for (std::size_t k = 0; k < keptCount && !held; ++k) {
        held = P[k] == C[at] && within(PT[k], CT[at], K);
      }
    }
    if (!held) break;
    v = end;
  }
  return {droppedPrevious, v};
}

}  // namespace sonarelle
