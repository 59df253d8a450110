// Helpers the rescorer's operations share: character classes (a character is one grapheme
// cluster), the conversion of times to frames, and what the passes read of a term.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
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

// Plain ASCII without a carriage return: every byte is one character in its composed form and
// case maps byte by byte, so such texts compare as bytes with the same result.
bool isPlainASCII(std::string_view text);

// `c` in lower case when it is an ASCII capital letter.
inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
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

// `pieces` with `separator` between each two (empty pieces included).
std::string joined(const std::vector<std::string>& pieces, std::string_view separator);

// The value when it is present and finite, else none; records keep no number JSON cannot hold.
inline std::optional<float> finiteOrNone(float value) {
  return std::isfinite(value) ? std::optional<float>(value) : std::nullopt;
}
inline std::optional<double> finiteOrNone(double value) {
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}
inline std::optional<float> finiteOrNone(const std::optional<float>& value) {
  return value ? finiteOrNone(*value) : std::nullopt;
}

}  // namespace sonarelle::rescorer_detail
