#include "NumberFormatting.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

namespace platform::NumberFormatting {
namespace {

// Infinities and NaN print alike in every form. NaN loses its sign: x86 arithmetic makes
// negative NaNs where other machines make positive ones, and messages must not differ.
bool describeNonFinite(double value, std::string& text) {
  if (std::isnan(value)) {
    text = "nan";
    return true;
  }
  if (std::isinf(value)) {
    text = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <typename Real>
std::string shortestDescription(Real value, Real exponentFormAbove) {
  std::string text;
  if (describeNonFinite(value, text)) return text;

  // Every integer up to the exponent threshold is exact in the type, so the plain form never
  // shows digits the value does not hold.
  const Real magnitude = std::fabs(value);
  const bool exponentForm =
      magnitude != 0 && (magnitude < Real(1e-4) || magnitude > exponentFormAbove);
  const auto format = exponentForm ? std::chars_format::scientific : std::chars_format::fixed;

  // The plain form is at most 17 significant digits beside 4 leading zeros; the exponent form
  // is shorter still.
  std::array<char, 48> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  assert(result.ec == std::errc() && "a shortest form fits the buffer");
  text.assign(buffer.data(), result.ptr);
  if (!exponentForm && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string description(double value) {
  return shortestDescription(value, 9007199254740992.0);  // 2^53
}

std::string description(float value) {
  return shortestDescription(value, 16777216.0f);  // 2^24
}

std::string formatFixed(double value, int decimals) {
  assert(decimals >= 0 && "a fixed form has a non-negative number of decimals");
  std::string text;
  if (describeNonFinite(value, text)) return text;

  // The largest double has 309 integer digits; sign and point make two more.
  text.resize(std::numeric_limits<double>::max_exponent10 + 3 + static_cast<size_t>(decimals));
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                    std::chars_format::fixed, decimals);
  assert(result.ec == std::errc() && "a fixed form fits the buffer");
  text.resize(static_cast<size_t>(result.ptr - text.data()));
  return text;
}

}  // namespace platform::NumberFormatting
