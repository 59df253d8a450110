// Protection of what the transcript already got right: where terms already stand, whether a
// replacement keeps them, the search window that stays clear of them, and the possessive
// ending and boundary punctuation carried over to a replacement.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <unordered_set>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "Foundation/Precondition.h"
#include "Foundation/UnicodeText.h"
#include "Shared/StringUtils.h"

namespace sonarelle {

namespace {

namespace unicode = platform::UnicodeText;
using IndexRange = VocabularyRescorer::IndexRange;
using Characters = std::vector<std::string>;
using rescorer_detail::ceiled;
using rescorer_detail::floored;
using rescorer_detail::framesOf;
using rescorer_detail::truncated;
using rescorer_detail::joined;
using rescorer_detail::lettersAndDigits;
using rescorer_detail::withPlainApostrophes;

// A plain double quote sits in this set and in the opening one, since the character alone does not
// tell which side it belongs to; the end of the span being read decides that.
const std::unordered_set<std::string>& closingPunctuation() {
  static const std::unordered_set<std::string> set{".", ",", "!", "?", ";", ":", "\u2026", ")",
                                                   "]", "}", "\"", "\u201D", "\u00BB"};
  return set;
}
const std::unordered_set<std::string>& openingPunctuation() {
  static const std::unordered_set<std::string> set{"(", "[", "{", "\"", "\u201C", "\u00AB",
                                                   "\u00BF", "\u00A1"};
  return set;
}

// Apostrophes are made plain before normalising, so the tests for "'s" and "s'" on a key need to
// know only one apostrophe character. Keys are compared byte for byte, so both sides of a
// comparison have to come through here.
std::string keyOf(std::string_view text) {
  return VocabularyRescorer::normalizeForSimilarity(withPlainApostrophes(text));
}

// Runs of spaces and spaces at either end yield no empty words, so an empty key gives an empty
// list. When no space is left, the piece ends at key.size() and the next start lies past it, which
// ends the loop.
std::vector<std::string> wordsOf(const std::string& key) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t space = std::min(key.find(' ', start), key.size());
    if (space > start) words.push_back(key.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length test has to come first: the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "'s" goes entirely, but after "s'" only the apostrophe goes, because that s belongs to the word:
// "acme's" becomes "acme" and "teams'" becomes "teams".
std::string possessiveStrippedKey(std::string_view text) {
  std::string key = keyOf(text);
  if (endsWith(key, "'s")) {
    key.resize(key.size() - 2);
  } else if (endsWith(key, "s'")) {
    key.pop_back();
  }
  return key;
}

// The forms of the candidate's term a transcript spelling is compared with: the term, then the
// alias it matched.
std::vector<std::string> termSpellings(const VocabularyRescorer::CTCMatchCandidate& candidate) {
  std::vector<std::string> spellings{possessiveStrippedKey(candidate.vocabTerm)};
  if (candidate.matchedAlias) spellings.push_back(possessiveStrippedKey(*candidate.matchedAlias));
  return spellings;
}


// Half-open range from the first to the last index, so indices 4, 5, 6 give 4..<7. The indices
// must be non-empty and ascending; callers test for empty first.
IndexRange wordRangeOf(const VocabularyRescorer::CTCMatchCandidate& candidate) {
  return {candidate.spanIndices.front(), candidate.spanIndices.back() + 1};
}

void requireInside(IndexRange range, std::size_t wordCount, const char* message) {
  platform::precondition(range.lowerBound >= 0 && range.lowerBound <= range.upperBound &&
                             static_cast<std::size_t>(range.upperBound) <= wordCount,
                         message);
}

bool hasPrefix(const Characters& text, const Characters& prefix) {
  return prefix.size() <= text.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}
bool hasSuffix(const Characters& text, const Characters& suffix) {
  return suffix.size() <= text.size() && std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}

}  // namespace

// Groups the terms' keys by word count, then slides a window of each such length over the
// transcript and looks the joined words up among the keys of that length. A term with no words, or
// with more words than the transcript, cannot match and is dropped early.
VocabularyRescorer::RecognizedVocabularySpans VocabularyRescorer::recognizedVocabularySpans(
    const std::vector<WordTiming>& wordTimings, const std::vector<CustomVocabularyTerm>& canonicalTerms) {
  std::map<std::size_t, std::unordered_set<std::string>> keysByWordCount;
  for (const CustomVocabularyTerm& term : canonicalTerms) {
    std::string key = keyOf(term.text());
    const std::size_t count = wordsOf(key).size();
    if (count == 0 || count > wordTimings.size()) continue;
    keysByWordCount[count].insert(std::move(key));
  }
  std::vector<std::string> wordKeys;
  wordKeys.reserve(wordTimings.size());
  for (const WordTiming& timing : wordTimings) wordKeys.push_back(keyOf(timing.word));

  RecognizedVocabularySpans spans;
  for (const auto& [count, keys] : keysByWordCount) {
    for (std::size_t start = 0; start + count <= wordKeys.size(); ++start) {
      std::string phrase;
      for (std::size_t i = start; i < start + count; ++i) {
        // A word whose key is empty adds no text and no extra space, yet still fills its place in
        // the window and in the recorded range.
        if (wordKeys[i].empty()) continue;
        if (!phrase.empty()) phrase += ' ';
        phrase += wordKeys[i];
      }
      // The phrase is looked up as it stands and also without a possessive ending, so "acme's"
      // counts as a standing "acme". With fewer than three characters, a bare "'s" would be left
      // with nothing.
      std::vector<std::string> forms{phrase};
      if (unicode::characterCount(phrase) >= 3) {
        if (endsWith(phrase, "'s")) {
          forms.push_back(phrase.substr(0, phrase.size() - 2));
        } else if (endsWith(phrase, "s'")) {
          forms.push_back(phrase.substr(0, phrase.size() - 1));
        }
      }
      const IndexRange range{static_cast<int>(start), static_cast<int>(start + count)};
      // If both "macy's" and "macy" are terms, one window matches two keys. It is then filed under
      // each key but enters the flat list once.
      bool recorded = false;
      for (const std::string& form : forms) {
        if (!keys.contains(form)) continue;
        spans.rangesByTermKey[form].push_back(range);
        if (!recorded) spans.ranges.push_back(range);
        recorded = true;
      }
    }
  }
  // The windows were visited by word count, so the flat list is not yet in transcript order.
  // Ranges with the same start are ordered shorter first.
  std::sort(spans.ranges.begin(), spans.ranges.end(), [](IndexRange a, IndexRange b) {
    return a.lowerBound != b.lowerBound ? a.lowerBound < b.lowerBound : a.upperBound < b.upperBound;
  });
  return spans;
}

// A candidate passes only if each recognised range it touches lies wholly inside its span and the
// range's letters survive in the replacement at a matching position. A range that sticks out on
// either side fails at once, since replacing the span would cut the term in two.
bool VocabularyRescorer::preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                                  const RecognizedVocabularySpans& recognizedSpans,
                                                  const std::vector<WordTiming>& wordTimings) {
  if (candidate.spanIndices.empty()) return false;
  const IndexRange span = wordRangeOf(candidate);
  // The replacement is taken with the possessive it would inherit. The recognised words keep their
  // endings too, so "Acme's" is compared as "acmes" and would not be found in a bare "acme".
  const Characters replacement = unicode::characters(
      lettersAndDigits(keyOf(preservingPossessive(candidate.vocabTerm, candidate.originalPhrase))));
  for (const IndexRange recognized : recognizedSpans.ranges) {
    if (!recognized.overlaps(span)) continue;
    if (recognized.lowerBound < span.lowerBound || recognized.upperBound > span.upperBound) return false;
    requireInside(recognized, wordTimings.size(), "recognised range outside the word list");
    std::string words;
    for (int i = recognized.lowerBound; i < recognized.upperBound; ++i) {
      words += wordTimings[static_cast<std::size_t>(i)].word;
    }
    const Characters letters = unicode::characters(lettersAndDigits(keyOf(words)));
    if (letters.empty()) continue;
    if (replacement.empty()) return false;
    // The position must agree in both directions. For a span 3..<6 and a recognised range 3..<4,
    // the letters must open the replacement and must not also close it; a range in the middle may
    // touch neither edge.
    const bool mustStart = recognized.lowerBound == span.lowerBound;
    const bool mustEnd = recognized.upperBound == span.upperBound;
    bool accepted = false;
    // The first occurrence may be at the wrong place, so later ones are tried. Moving on by one
    // character also finds overlapping ones: for "ana" at the end of "anana", the hit at 0 is
    // refused and the one at 2 accepted.
    for (auto from = replacement.begin();;) {
      const auto found = std::search(from, replacement.end(), letters.begin(), letters.end());
      if (found == replacement.end()) break;
      const bool starts = found == replacement.begin();
      const bool ends = found + static_cast<std::ptrdiff_t>(letters.size()) == replacement.end();
      if (starts == mustStart && ends == mustEnd) {
        accepted = true;
        break;
      }
      from = found + 1;
    }
    if (!accepted) return false;
  }
  return true;
}

// Starts from the candidate's own time widened by the margin on both sides, limited to the
// available frames, then pulls either edge in so that the search cannot reach a term that already
// stands nearby. The duplicate flag reports such a term directly beside the span. An unusable
// frame duration gives a default window.
VocabularyRescorer::ProtectedSearchWindow VocabularyRescorer::protectedSearchWindow(
    const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, double frameDuration, int frameCount,
    double marginSeconds) {
  if (!rescorer_detail::isUsableFrameDuration(frameDuration)) return {};
  const std::int64_t margin = framesOf(marginSeconds, frameDuration, truncated);
  const std::int64_t start = framesOf(candidate.spanStartTime, frameDuration, truncated);
  const std::int64_t end = framesOf(candidate.spanEndTime, frameDuration, truncated);
  const std::int64_t frames = std::max(frameCount, 0);
  std::int64_t lower = std::clamp<std::int64_t>(start - margin, 0, frames);
  std::int64_t upper = std::min(end + margin, frames);
  // Reads lower and upper at the moment of the call, so each return sees the edges as narrowed so
  // far. If they have crossed, the upper edge is lifted to the lower one and the window is empty,
  // never reversed.
  const auto window = [&](bool duplicate) {
    return ProtectedSearchWindow{{static_cast<int>(lower), static_cast<int>(std::max(lower, upper))}, duplicate};
  };
  if (candidate.spanIndices.empty()) return window(false);
  const IndexRange span = wordRangeOf(candidate);
  requireInside(span, wordTimings.size(), "candidate span outside the word list");

  const std::string termKey = keyOf(candidate.vocabTerm);
  const std::vector<std::string> termWords = wordsOf(termKey);
  // One transcript word may normalise to several words, so the span is split again to be compared
  // word for word with the term.
  std::vector<std::string> spanPieces;
  for (int i = span.lowerBound; i < span.upperBound; ++i) {
    for (std::string& piece : wordsOf(keyOf(wordTimings[static_cast<std::size_t>(i)].word))) {
      spanPieces.push_back(std::move(piece));
    }
  }
  const auto firstWords = [](const std::vector<std::string>& words, std::size_t k) {
    return std::vector<std::string>(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(k, words.size())));
  };
  const auto lastWords = [](const std::vector<std::string>& words, std::size_t k) {
    return std::vector<std::string>(words.end() - static_cast<std::ptrdiff_t>(std::min(k, words.size())), words.end());
  };

  std::vector<IndexRange> protectedRanges;
  for (const auto& [key, ranges] : recognizedSpans.rangesByTermKey) {
    if (key == termKey) {
      for (const IndexRange range : ranges) {
        // The term already stands in the words to be replaced, so the window is collapsed to empty
        // and there is nothing to search.
        if (range.overlaps(span)) {
          upper = lower;
          return window(false);
        }
      }
      protectedRanges.insert(protectedRanges.end(), ranges.begin(), ranges.end());
      continue;
    }
    const std::vector<std::string> keyWords = wordsOf(key);
    const std::size_t k = keyWords.size();
    // Only a term with fewer words can be the beginning or end of this one.
    if (k >= termWords.size()) continue;
    // For the term "Northwind Labs" over the words "north wind", a recognised "labs" later on
    // could be taken for the term's missing end, so it is protected. If the span itself already
    // ends in "labs", nothing is missing and the later one is left alone. Beginnings work the same
    // way for ranges before the span.
    const bool starts = firstWords(termWords, k) == keyWords && firstWords(spanPieces, k) != keyWords;
    const bool ends = lastWords(termWords, k) == keyWords && lastWords(spanPieces, k) != keyWords;
    for (const IndexRange range : ranges) {
      if (range.overlaps(span)) continue;
      const bool after = range.lowerBound >= span.upperBound;
      if (after ? ends : starts) protectedRanges.push_back(range);
    }
  }

  bool duplicate = false;
  for (const IndexRange range : protectedRanges) {
    requireInside(range, wordTimings.size(), "recognised range outside the word list");
    if (range.isEmpty()) continue;
    const double rangeStart = wordTimings[static_cast<std::size_t>(range.lowerBound)].startTime;
    const double rangeEnd = wordTimings[static_cast<std::size_t>(range.upperBound - 1)].endTime;
    const double overlap = std::min(candidate.spanEndTime, rangeEnd) -
                           std::max(candidate.spanStartTime, rangeStart);
    // Word indices can be apart while the times still overlap. More than a millisecond of overlap
    // leaves no clean edge to cut at, so such a range does not narrow the window.
    if (overlap > 0.001) continue;
    // Only direct neighbours by word index count, and only within the margin: a span ending at 2.0
    // s and a range starting at 2.3 s have a gap of 0.3 s, which is a duplicate for a margin of
    // 0.5 s.
    if (range.upperBound == span.lowerBound || range.lowerBound == span.upperBound) {
      const double gap = std::max(rangeStart - candidate.spanEndTime, candidate.spanStartTime - rangeEnd);
      if (gap <= marginSeconds + 0.001) duplicate = true;
    }
    // Overlapping ranges were dealt with above, so this test means the range follows the span.
    if (range.upperBound > span.lowerBound) {
      // The millisecond keeps a time on a frame boundary from slipping a whole frame through
      // floating-point error. With frames of 0.08 s, a start at 0.8 s should floor to 10, not 9;
      // below, an end at 0.8 s should round up to 10, not 11.
      upper = std::min(upper, framesOf(rangeStart + 0.001, frameDuration, floored));
    } else {
      lower = std::max(lower, std::min(framesOf(rangeEnd - 0.001, frameDuration, ceiled), frames));
    }
  }
  return window(duplicate);
}

// Strips outer punctuation from the source, looks for "'s" or "s'" at its end, and adds that
// ending to the replacement where it fits: "Acme" for "Akme's," becomes "Acme's". In every other
// case the replacement comes back as it was.
std::string VocabularyRescorer::preservingPossessive(std::string_view replacement, std::string_view source) {
  const std::string unchanged(replacement);
  Characters original = unicode::characters(source);
  const auto trimmed = [](const std::string& character) {
    // Apostrophes are punctuation too, but trimming them would destroy the "s'" ending being
    // looked for.
    if (character == "'" || character == "\u2019") return false;
    const std::u32string scalars = unicode::unicodeScalars(character);
    return !scalars.empty() && unicode::contains(unicode::CharacterSet::punctuationCharacters, scalars.front());
  };
  while (!original.empty() && trimmed(original.back())) original.pop_back();
  std::size_t first = 0;
  while (first < original.size() && trimmed(original[first])) ++first;
  original.erase(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(first));

  const std::string lowered = unicode::lowercased(withPlainApostrophes(joined(original, "")));
  std::size_t suffixLength = 0;
  if (endsWith(lowered, "'s")) {
    suffixLength = 2;
  } else if (endsWith(lowered, "s'")) {
    suffixLength = 1;
  } else {
    return unchanged;
  }
  // Two characters are the ending alone, with no word to own it.
  if (original.size() < 3) return unchanged;
  const std::string key = keyOf(replacement);
  if (endsWith(key, "'s") || endsWith(key, "'")) return unchanged;

  const std::string base = joined(Characters(original.begin(), original.end() - static_cast<std::ptrdiff_t>(suffixLength)), "");
  const std::string baseKey = keyOf(base);
  const std::vector<std::string> baseWords = wordsOf(baseKey);
  // For "nova banks today's" and the replacement "Nova Bank", the letters are closer to "nova
  // banks" than to "nova banks today", so the ending belongs to "today" and is not carried over. A
  // tie also leaves the replacement unchanged.
  if (baseWords.size() >= 2) {
    const std::string letters = lettersAndDigits(key);
    const std::vector<std::string> shorter(baseWords.begin(), baseWords.end() - 1);
    // The ending must belong to what the replacement covers, not to a word after it.
    if (!(stringSimilarity(letters, lettersAndDigits(baseKey)) >
          stringSimilarity(letters, lettersAndDigits(joined(shorter, " "))))) {
      return unchanged;
    }
  }
  const bool endsInS = endsWith(key, "s");
  if (suffixLength == 2) {
    // With the replacement "Stripes" and the source "stripe's", the base "stripe" is at distance 0
    // from the key without its s and 1 from the full key, so nothing is added. For "Wales" and
    // "wales's" the full key is closer, and the result is "Wales's".
    if (endsInS && StringUtils::levenshteinDistance(baseKey, key.substr(0, key.size() - 1)) <
                       StringUtils::levenshteinDistance(baseKey, key)) {
      return unchanged;  // the transcript's "'s" was the replacement's own final s
    }
    // The last two characters come from the source, which keeps its apostrophe style and the case
    // of its s.
    return unchanged + original[original.size() - 2] + original.back();
  }
  // A bare apostrophe marks a possessive only after an s, so a replacement with another ending
  // gets none.
  return endsInS ? unchanged + "'" : unchanged;
}

// Takes opening marks from the first non-empty word and closing marks from the last, and adds to
// the replacement only those it does not already carry.
std::string VocabularyRescorer::preservingBoundaryPunctuation(std::string_view replacement,
                                                              const std::vector<std::string>& spanWords) {
  std::vector<std::string> words;
  for (const std::string& word : spanWords) {
    if (!word.empty()) words.push_back(word);
  }
  if (words.empty() || replacement.empty()) return std::string(replacement);
  const Characters first = unicode::characters(words.front());
  const Characters last = unicode::characters(words.back());
  std::size_t trailingLength = 0;
  while (trailingLength < last.size() &&
         closingPunctuation().contains(last[last.size() - 1 - trailingLength])) {
    ++trailingLength;
  }
  std::size_t leadingLength = 0;
  while (leadingLength < first.size() && openingPunctuation().contains(first[leadingLength])) ++leadingLength;
  // If an edge word is nothing but such marks, there is no word for them to belong to, and the
  // replacement is left alone.
  if (trailingLength == last.size() || leadingLength == first.size()) return std::string(replacement);
  const Characters trailing(last.end() - static_cast<std::ptrdiff_t>(trailingLength), last.end());
  const Characters leading(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(leadingLength));

  Characters text = unicode::characters(replacement);
  // Finds the longest start of the closing marks that the text already ends with, so no mark is
  // doubled. For "Yahoo!" and the marks "!,", d is 1 and only the comma is added. The opening
  // marks below are matched the other way round, by their longest end.
  std::size_t d = trailing.size();
  while (d > 0 && !hasSuffix(text, Characters(trailing.begin(), trailing.begin() + static_cast<std::ptrdiff_t>(d)))) --d;
  text.insert(text.end(), trailing.begin() + static_cast<std::ptrdiff_t>(d), trailing.end());
  std::size_t e = leading.size();
  while (e > 0 && !hasPrefix(text, Characters(leading.end() - static_cast<std::ptrdiff_t>(e), leading.end()))) --e;
  text.insert(text.begin(), leading.begin(), leading.end() - static_cast<std::ptrdiff_t>(e));
  return joined(text, "");
}

// Both arguments must already be normalised with plain apostrophes, as the comparison is exact.
// "acme's" matches "acme" and "wales'" matches "wales", but "acmes'" does not match "acme". A key
// that itself ends in "'s" takes no second one.
bool VocabularyRescorer::isCanonicalMatch(std::string_view lexical, std::string_view canonicalKey) {
  if (lexical == canonicalKey) return true;
  if (endsWith(lexical, "'s") && !endsWith(canonicalKey, "'s") &&
      lexical.substr(0, lexical.size() - 2) == canonicalKey) {
    return true;
  }
  return endsWith(lexical, "s'") && endsWith(canonicalKey, "s") &&
         lexical.substr(0, lexical.size() - 1) == canonicalKey;
}

// Joins in the order of the indices. Empty words are passed over without leaving a double space,
// so the result may be empty; an index outside the list breaks the precondition.
std::string VocabularyRescorer::lexicalPhrase(const std::vector<std::string>& words,
                                              const std::vector<int>& indices) {
  std::string phrase;
  for (const int index : indices) {
    platform::precondition(index >= 0 && static_cast<std::size_t>(index) < words.size(),
                           "lexicalPhrase index outside the word list");
    const std::string& word = words[static_cast<std::size_t>(index)];
    if (word.empty()) continue;
    if (!phrase.empty()) phrase += ' ';
    phrase += word;
  }
  return phrase;
}

// Accepts a perfect score, or at most one edit between the transcript's words and the term or its
// matched alias once possessive endings are off: "akme's" against "acme" is one edit.
bool VocabularyRescorer::isTextSupportedRepetition(const CTCMatchCandidate& candidate) {
  if (candidate.similarity == 1.0f) return true;
  const std::string original = possessiveStrippedKey(candidate.originalPhrase);
  for (const std::string& spelling : termSpellings(candidate)) {
    if (StringUtils::levenshteinDistance(original, spelling) < 2) return true;
  }
  return false;
}

// Looser than the repetition test, as it uses a similarity threshold instead of an edit count. The
// second comparison can still pass a candidate whose own score was lowered by a possessive ending.
bool VocabularyRescorer::isCloseSpelling(const CTCMatchCandidate& candidate) {
  if (candidate.similarity >= ContextBiasingConstants::closeSpellingSimilarity) return true;
  const std::string original = possessiveStrippedKey(candidate.originalPhrase);
  for (const std::string& spelling : termSpellings(candidate)) {
    if (stringSimilarity(original, spelling) >= ContextBiasingConstants::closeSpellingSimilarity) return true;
  }
  return false;
}

}  // namespace sonarelle
