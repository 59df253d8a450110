// Helpers the rescorer's operations share: character classes (a character is one grapheme
// cluster), the conversion of times to frames, and what the passes read of a term.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace sonarelle::rescorer_detail {

// A letter or a number (general category L* or N*), by the character's first scalar.
bool isLetterOrDigit(const std::string& character);

// The characters of `text` that are letters or numbers, in order.
std::string lettersAndDigits(const std::string& text);

// `seconds` ÷ `frameDuration` rounded by `round` (trunc, floor or ceil), saturated into the
// range of int so that no time reaches an undefined conversion; NaN gives 0.
std::int64_t framesOf(double seconds, double frameDuration, double (*round)(double));

inline double truncated(double value) { return std::trunc(value); }
inline double floored(double value) { return std::floor(value); }
inline double ceiled(double value) { return std::ceil(value); }

// Whether `frameDuration` can turn times into frames: positive and finite.
inline bool isUsableFrameDuration(double frameDuration) {
  return frameDuration > 0 && std::isfinite(frameDuration);
}

// `text` with every "’" (U+2019) read as "'".
std::string withPlainApostrophes(std::string_view text);

// The ids a term is scored with: ctcTokenIds when present (an empty list stays empty, which
// rules the term out), else tokenIds; null with neither.
const std::vector<int>* termTokens(const CustomVocabularyTerm& term);

// The word indices first ..< first + length.
std::vector<int> indexSpan(int first, int length);

// The words at `indices` joined with single spaces (empty words included).
std::string joinedAt(const std::vector<std::string>& words, const std::vector<int>& indices);

}  // namespace sonarelle::rescorer_detail
