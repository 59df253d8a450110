/*
 * Turns a byte count into short text by dividing its magnitude by 1024 until it suits a unit, then
 * formatting it with that unit's digits, trimming zeros and inserting commas. Zero and one return
 * early with their own wording. The sign is kept apart until the end, so the helpers work on
 * digits alone.
 */
#include "ByteCountFormatter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "Foundation/NumberFormatting.h"

namespace platform {

namespace {

struct Unit {
  std::string_view name;
  int fractionDigits;
};

constexpr std::array<Unit, 7> kUnits = {{
    {"bytes", 0}, {"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

// Puts "," between groups of three digits of the integer part.
std::string groupThousands(const std::string& number) {
  const size_t integerDigits = std::min(number.find('.'), number.size());
  std::string grouped;
  for (size_t i = 0; i < number.size(); ++i) {
    // Counts from the decimal point: in "1023" the comma falls at i = 1, where three integer
    // digits remain, giving "1,023".
    if (i > 0 && i < integerDigits && (integerDigits - i) % 3 == 0) grouped += ',';
    grouped += number[i];
  }
  return grouped;
}

std::string withoutTrailingZeros(std::string number) {
  // Without a decimal point the zeros are significant; trimming would turn "10" into "1".
  if (number.find('.') == std::string::npos) return number;
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number;
}

}  // namespace

std::string ByteCountFormatter::stringFromByteCount(std::int64_t byteCount, CountStyle) {
  if (byteCount == 0) return "Zero KB";
  const std::string sign = byteCount < 0 ? "-" : "";
  // Through unsigned so that the most negative count has a magnitude.
  const std::uint64_t magnitude =
      byteCount < 0 ? 0 - static_cast<std::uint64_t>(byteCount) : static_cast<std::uint64_t>(byteCount);
  if (magnitude == 1) return sign + "1 byte";

  constexpr double kMultiple = 1024.0;
  double value = static_cast<double>(magnitude);
  size_t unit = 0;
  // The size check stops at the last unit, so kUnits is never indexed past its end.
  while (unit + 1 < kUnits.size() && value >= kMultiple) {
    value /= kMultiple;
    ++unit;
  }
  // Rounding can reach the next unit (1023.9 KB shows as "1 MB", not "1,024 KB").
  const double scale = std::pow(10.0, kUnits[unit].fractionDigits);
  // Compares the value as it will be displayed: 1048575 bytes is just under 1024 KB but rounds to
  // 1024, so it moves on to MB.
  if (unit + 1 < kUnits.size() && std::round(value * scale) / scale >= kMultiple) {
    value /= kMultiple;
    ++unit;
  }
  std::string text = sign;
  text += groupThousands(withoutTrailingZeros(NumberFormatting::formatFixed(value, kUnits[unit].fractionDigits)));
  text += ' ';
  text += kUnits[unit].name;
  return text;
}

}  // namespace platform
