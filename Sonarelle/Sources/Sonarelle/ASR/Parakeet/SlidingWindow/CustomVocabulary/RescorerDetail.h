// Helpers the rescorer's operations share: character classes (a character is one grapheme
// cluster) and the conversion of times to frames.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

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

}  // namespace sonarelle::rescorer_detail
