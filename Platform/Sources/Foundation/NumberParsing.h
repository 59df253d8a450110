// NumberParsing reads one number that fills a whole text, the way the system reads numbers from
// settings, environment variables and model files: nothing may stand before or after it (no
// white space), and the decimal separator is "." whatever the process locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::NumberParsing {

// parseInteger reads an optional "+" or "-" followed by one or more ASCII decimal digits whose
// value fits a signed 64-bit integer. Anything else (empty text, a lone sign, spaces, a decimal
// point, another base, overflow) gives nothing.
std::optional<std::int64_t> parseInteger(std::string_view text);

// parseDouble and parseFloat read an optional sign, then decimal digits with an optional fraction
// and exponent, or the hexadecimal form ("0x1.8p3"), or an infinity or NaN spelling ("inf",
// "infinity", "nan", any case). The value is rounded once, to the type's own precision; a
// magnitude beyond its range gives an infinity. Empty text, leading white space or anything left
// over gives nothing.
std::optional<double> parseDouble(std::string_view text);
std::optional<float> parseFloat(std::string_view text);

}  // namespace platform::NumberParsing
