#include "Foundation/NumberParsing.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace platform::NumberParsing {

namespace {

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// The C library's readers skip leading white space and stop at the first character they cannot
// use; both are refused here, so a reader call must start at a sign, digit, point or letter.
bool startsLikeNumber(std::string_view text) {
  if (text.empty()) return false;
  char first = text.front();
  return first == '+' || first == '-' || first == '.' || (first >= '0' && first <= '9') ||
         (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
}

template <typename Value, typename Reader>
std::optional<Value> parseWhole(std::string_view text, Reader reader) {
  if (!startsLikeNumber(text)) return std::nullopt;
  // from_chars rounds plain decimals exactly as the C library does, without a copy; what it does
  // not take whole (a "+", the hexadecimal form, a value out of range) goes to the C library.
  Value quick{};
  const char* const last = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), last, quick);
  if (failure == std::errc() && stop == last) return quick;
  // An embedded NUL would end the C string early and hide what follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  Value value = reader(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char character : digits) {
    if (character < '0' || character > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+"; with the "-" kept, the lowest value still fits.
  std::string_view signedDigits = text.front() == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  auto [end, error] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

std::optional<double> parseDouble(std::string_view text) {
  return parseWhole<double>(text, strtod_l);
}

std::optional<float> parseFloat(std::string_view text) {
  return parseWhole<float>(text, strtof_l);
}

}  // namespace platform::NumberParsing
