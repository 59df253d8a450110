#include "ByteCountFormatter.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace platform {

namespace {

struct Unit {
  std::string_view name;
  int fractionDigits;
};

constexpr std::array<Unit, 7> kUnits = {{
    {"bytes", 0}, {"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

// Inserts "," between groups of three digits of the integer part.
std::string groupThousands(std::string digits) {
  const size_t point = digits.find('.');
  size_t integerEnd = point == std::string::npos ? digits.size() : point;
  for (size_t at = integerEnd; at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string withoutTrailingZeros(std::string number) {
  if (number.find('.') == std::string::npos) return number;
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return number;
}

std::string fixed(double value, int fractionDigits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", fractionDigits, value);
  return withoutTrailingZeros(buffer);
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
  while (unit + 1 < kUnits.size() && value >= kMultiple) {
    value /= kMultiple;
    ++unit;
  }
  // Rounding can reach the next unit (1023.9 KB shows as "1 MB", not "1,024 KB").
  const double scale = std::pow(10.0, kUnits[unit].fractionDigits);
  if (unit + 1 < kUnits.size() && std::round(value * scale) / scale >= kMultiple) {
    value /= kMultiple;
    ++unit;
  }
  return sign + groupThousands(fixed(value, kUnits[unit].fractionDigits)) + " " +
         std::string(kUnits[unit].name);
}

}  // namespace platform
