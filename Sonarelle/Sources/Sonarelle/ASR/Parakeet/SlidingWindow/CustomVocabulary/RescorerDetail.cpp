/*
 * Small stateless helpers that classify characters, turn seconds into frame numbers, prepare text
 * for comparison and join words by index, each working only on its arguments so that the rescoring
 * passes can share them.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"

#include <algorithm>
#include <limits>

#include "Foundation/UnicodeText.h"

namespace sonarelle::rescorer_detail {

namespace unicode = platform::UnicodeText;

bool isLetterOrDigit(const std::string& character) {
  const std::u32string scalars = unicode::unicodeScalars(character);
  if (scalars.empty()) return false;
  using C = unicode::GeneralCategory;
  // Only the first scalar decides: "e" followed by a combining accent counts as a letter, a
  // combining mark standing first does not.
  switch (unicode::generalCategory(scalars.front())) {
    case C::uppercaseLetter: case C::lowercaseLetter: case C::titlecaseLetter:
    case C::modifierLetter: case C::otherLetter: case C::decimalNumber: case C::letterNumber:
    case C::otherNumber:
      return true;
    default:
      return false;
  }
}

std::string lettersAndDigits(const std::string& text) {
  std::string result;
  for (const std::string& character : unicode::characters(text)) {
    if (isLetterOrDigit(character)) result += character;
  }
  return result;
}

std::int64_t framesOf(double seconds, double frameDuration, double (*round)(double)) {
  // With a frame of 0.08 s, 1.0 s is 12.5 frames: 12 by truncation, 13 by ceiling. Positive
  // seconds over a zero duration give infinity, which the clamp below brings to the largest int.
  const double frames = round(seconds / frameDuration);
  // Must come before the cast: clamping leaves NaN as it is, and converting NaN to an integer is
  // undefined.
  if (std::isnan(frames)) return 0;
  constexpr double kLimit = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<std::int64_t>(std::clamp(frames, -kLimit, kLimit));
}

bool isPlainASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // A carriage return followed by a line feed is one grapheme cluster, so with it the byte count
    // could exceed the character count.
    return static_cast<unsigned char>(c) < 0x80 && c != '\r';
  });
}

std::string withPlainApostrophes(std::string_view text) {
  constexpr std::string_view curly = "\u2019";
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // The curly apostrophe is matched as its whole UTF-8 sequence; other bytes are copied one by
    // one, which keeps multi-byte characters intact.
    if (text.substr(at).starts_with(curly)) {
      plain.push_back('\'');
      at += curly.size();
    } else {
      plain.push_back(text[at++]);
    }
  }
  return plain;
}

const std::vector<int>* termTokens(const CustomVocabularyTerm& term) {
  // The pointer refers into `term` and is valid only while that term lives unchanged.
  if (term.ctcTokenIds()) return &*term.ctcTokenIds();
  if (term.tokenIds()) return &*term.tokenIds();
  return nullptr;
}

std::vector<int> indexSpan(int first, int length) {
  // A negative length is raised to 0 before the cast, which would otherwise turn it into a huge
  // size. First 3 and length 2 give 3, 4.
  std::vector<int> span(static_cast<std::size_t>(std::max(length, 0)));
  for (std::size_t k = 0; k < span.size(); ++k) span[k] = first + static_cast<int>(k);
  return span;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += separator;
    text += pieces[i];
  }
  return text;
}

std::string joinedAt(const std::vector<std::string>& words, const std::vector<int>& indices) {
  std::string text;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (k > 0) text += ' ';
    // The index is not checked here; callers must pass positions within `words`.
    text += words[static_cast<std::size_t>(indices[k])];
  }
  return text;
}

}  // namespace sonarelle::rescorer_detail
