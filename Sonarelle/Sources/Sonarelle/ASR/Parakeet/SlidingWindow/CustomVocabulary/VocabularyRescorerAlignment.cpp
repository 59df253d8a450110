// Transcript words placed into the transcript text, as UTF-8 byte ranges of their cores.
#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

namespace unicode = platform::UnicodeText;
using IndexRange = VocabularyRescorer::IndexRange;
using CharacterSet = std::unordered_set<std::string>;
using rescorer_detail::isLetterOrDigit;

// Built once, on first use, from any thread.
const CharacterSet& leadingQuotationWrappers() {
  // The straight quote is in both this set and the trailing one, since it looks the same on either
  // side; the curly and angled marks are stripped only from the side they belong to.
  static const CharacterSet set{"\"", "\u201C", "\u00AB", "\u2039", "\u300C", "\u300E"};
  return set;
}
const CharacterSet& trailingQuotationWrappers() {
  static const CharacterSet set{"\"", "\u201D", "\u00BB", "\u203A", "\u300D", "\u300F"};
  return set;
}
const CharacterSet& trailingSentencePunctuation() {
  static const CharacterSet set{".", ",", ";", "\u2026", "\u3002", "\u3001", "\uFF1B"};
  return set;
}
const CharacterSet& technicalPunctuation() {
  static const CharacterSet set{"#", ".", "@", "%", "&", "*", "/", "\\", "_", "-", "`", "'", "\u2019", "^"};
  return set;
}


// A character a word's core may begin or end with: a letter or number, technical punctuation,
// or math and currency symbols with nothing but marks beside them.
bool isSafeLexicalBoundary(const std::string& character) {
  // The full stop passes here as technical punctuation, which keeps the leading one of ".NET". At
  // the end of a word it never gets this far, because lexicalUTF8Range has already stripped it.
  if (isLetterOrDigit(character) || technicalPunctuation().contains(character)) return true;
  using C = unicode::GeneralCategory;
  bool symbol = false;
  for (const char32_t scalar : unicode::unicodeScalars(character)) {
    switch (unicode::generalCategory(scalar)) {
      case C::nonspacingMark: case C::spacingMark: case C::enclosingMark:
        break;
      case C::mathSymbol: case C::currencySymbol:
        symbol = true;
        break;
      default:
        return false;
    }
  }
  // A character made up only of marks reaches this point with no symbol seen and is refused.
  return symbol;
}

// The text as characters with the byte offset of each (and of the end).
struct Characters {
  explicit Characters(const std::string& text) : list(unicode::characters(text)) {
    offsets.reserve(list.size() + 1);
    int offset = 0;
    for (const std::string& character : list) {
      offsets.push_back(offset);
      offset += static_cast<int>(character.size());
    }
    // The extra entry is the byte length of the text, so an exclusive upper position equal to
    // count() can be looked up too. A one-byte letter followed by a two-byte letter gives offsets
    // 0, 1, 3.
    offsets.push_back(offset);
  }
  int count() const { return static_cast<int>(list.size()); }

  std::vector<std::string> list;
  std::vector<int> offsets;
};

// The core of lower ..< upper (character positions) as byte offsets.
std::optional<IndexRange> lexicalUTF8Range(int lower, int upper, const Characters& text) {
  if (lower >= upper) return std::nullopt;
  while (leadingQuotationWrappers().contains(text.list[static_cast<std::size_t>(lower)])) {
    if (++lower >= upper) return std::nullopt;
  }
  // Closing quotes and sentence punctuation are stripped in whatever order they occur. For the
  // characters "Hi." inside straight quotes, lower becomes 1 and upper goes 5, 4, 3, giving bytes
  // 1 to 3.
  while (true) {
    const std::string& last = text.list[static_cast<std::size_t>(upper - 1)];
    if (!trailingQuotationWrappers().contains(last) && !trailingSentencePunctuation().contains(last)) break;
    if (--upper <= lower) return std::nullopt;
  }
  // Other edge characters are not trimmed further: a word ending in an exclamation mark gets no
  // range at all, rather than a guessed one.
  if (!isSafeLexicalBoundary(text.list[static_cast<std::size_t>(lower)]) ||
      !isSafeLexicalBoundary(text.list[static_cast<std::size_t>(upper - 1)])) {
    return std::nullopt;
  }
  return IndexRange{text.offsets[static_cast<std::size_t>(lower)],
                    text.offsets[static_cast<std::size_t>(upper)]};
}

struct Frame {
  int wordIndex;
  int cursor;
  int limit;                // first letter or digit at or after the cursor, or the end
  std::optional<int> next;  // the next start to try for the word
  // Compared with the running total when the frame is exhausted, to tell whether anything below it
  // succeeded.
  int alignmentsAtEntry;
};

}  // namespace

// Depth-first search with an explicit stack for a way to place all words in order, skipping only
// characters that are not letters or digits. Ranges are returned only if exactly one placement
// exists; with none or several, every entry is empty. The result has one entry per word.
std::vector<std::optional<IndexRange>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    const std::string& baseText, const std::vector<std::string>& baseWords) {
  const std::size_t wordCount = baseWords.size();
  std::vector<std::optional<IndexRange>> none(wordCount);
  if (baseWords.empty()) return {};
  // An empty word would match at every position, so no placement could be pinned down.
  if (std::any_of(baseWords.begin(), baseWords.end(), [](const std::string& w) { return w.empty(); })) {
    return none;
  }
  const Characters text(baseText);
  const int end = text.count();
  std::vector<std::vector<std::string>> words;
  for (const std::string& word : baseWords) words.push_back(unicode::characters(word));

  const auto limitFrom = [&](int position) {
    while (position < end && !isLetterOrDigit(text.list[static_cast<std::size_t>(position)])) ++position;
    return position;
  };
  // Compares whole characters, so a match cannot begin or end inside one. Returns the position
  // just past the word, despite the name.
  const auto matchLength = [&](std::size_t word, int at) -> std::optional<int> {
    const auto& characters = words[word];
    if (at + static_cast<int>(characters.size()) > end) return std::nullopt;
    for (std::size_t i = 0; i < characters.size(); ++i) {
      if (text.list[static_cast<std::size_t>(at) + i] != characters[i]) return std::nullopt;
    }
    return at + static_cast<int>(characters.size());
  };
  // The cursor goes through an unsigned type so that it fills only the low 32 bits and leaves the
  // word index intact.
  const auto stateKey = [](int wordIndex, int cursor) {
    return (static_cast<std::int64_t>(wordIndex) << 32) | static_cast<std::uint32_t>(cursor);
  };

  std::unordered_set<std::int64_t> failed;
  std::vector<std::pair<int, int>> ranges;  // character positions of the words placed so far
  std::vector<std::pair<int, int>> found;
  int alignments = 0;
  std::vector<Frame> stack{{0, 0, limitFrom(0), 0, 0}};
  // Every frame but the first came with the range of the word it placed.
  const auto popFrame = [&] {
    // Keeps ranges one entry shorter than the stack; popping the first frame has no range to
    // remove.
    stack.pop_back();
    if (!stack.empty()) ranges.pop_back();
  };
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (static_cast<std::size_t>(top.wordIndex) == wordCount) {
      // The placement counts only if no letter or digit is left over after the last word.
      if (top.limit == end) {
        if (++alignments == 2) return none;  // ambiguous
        // Copied because ranges is unwound as the search goes on looking for a second placement.
        found = ranges;
      }
      popFrame();
      continue;
    }
    if (top.next && *top.next < end) {
      const int p = *top.next;
      // Starts run from the cursor up to and including limit, never past it, as that would skip a
      // letter or digit. The word "-" in the text "--" can start at 0 or at 1, which makes two
      // placements and so an ambiguous result.
      top.next = p < top.limit ? std::optional<int>(p + 1) : std::nullopt;
      const std::optional<int> q = matchLength(static_cast<std::size_t>(top.wordIndex), p);
      if (q && !failed.contains(stateKey(top.wordIndex + 1, *q))) {
        const int wordIndex = top.wordIndex + 1;  // `top` is invalid once the stack grows
        ranges.emplace_back(p, *q);
        stack.push_back({wordIndex, *q, limitFrom(*q), *q, alignments});
      }
      continue;
    }
    // Only states that led to no placement are remembered. A state that did succeed must stay
    // open, since reaching it again by another path is what reveals an ambiguity.
    if (top.alignmentsAtEntry == alignments) failed.insert(stateKey(top.wordIndex, top.cursor));
    popFrame();
  }
  if (alignments != 1) return none;
  std::vector<std::optional<IndexRange>> result;
  result.reserve(wordCount);
  // A word that was placed but has no usable core gets an empty entry without affecting the
  // others.
  for (const auto& [lower, upper] : found) result.push_back(lexicalUTF8Range(lower, upper, text));
  return result;
}

std::optional<std::string> VocabularyRescorer::substring(const std::string& text,
                                                         IndexRange utf8Range) {
  const int lower = utf8Range.lowerBound, upper = utf8Range.upperBound;
  if (lower < 0 || lower > upper || static_cast<std::size_t>(upper) > text.size()) return std::nullopt;
  const Characters characters(text);
  const auto onBoundary = [&](int offset) {
    // The offsets ascend, as binary search needs. An offset inside a multi-byte character is not
    // among them, so the text is never cut there; an empty range on a boundary yields an empty
    // string.
    return std::binary_search(characters.offsets.begin(), characters.offsets.end(), offset);
  };
  if (!onBoundary(lower) || !onBoundary(upper)) return std::nullopt;
  return text.substr(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower));
}

}  // namespace sonarelle
