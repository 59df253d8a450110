// NumberFormatting writes numbers as the system's messages show them: the shortest text that
// reads back to the same value, always with a fractional part ("5.0", "0.25", "44100.0"), and
// the printf "%.Nf" form. Both ignore the process locale: the decimal separator is always ".".
#pragma once

#include <string>

namespace platform::NumberFormatting {

// description returns the shortest decimal text that reads back to exactly `value` in its own
// precision, so a float prints its own shortest form (0.1f gives "0.1", not the double's
// "0.10000000149011612"). Whole numbers keep ".0" and negative zero is "-0.0". Magnitudes below
// 1e-4 or above 2^53 (double) / 2^24 (float) take the exponent form "1e-05", "1.5e+16", whose
// exponent has a sign and at least two digits. Infinities are "inf" and "-inf"; every NaN is
// "nan", whatever its sign bit.
std::string description(double value);
std::string description(float value);

// formatFixed returns what "%.<decimals>f" prints: `decimals` digits after the point (none and no
// point for 0), rounded from the exact binary value, half to even. Infinities and NaN as above.
// Precondition: decimals >= 0.
std::string formatFixed(double value, int decimals);

}  // namespace platform::NumberFormatting
