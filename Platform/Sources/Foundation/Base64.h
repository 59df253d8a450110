// Base64 in the standard alphabet with "=" padding, as the platform's data type reads and writes
// it without options. Decoding is strict: the text must be whole groups of four characters of the
// alphabet, padded at the end only, so white space, line breaks and any other character make it
// fail. Text that carries outside input (a command-line argument) is decoded with it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::Base64 {

// The bytes `text` encodes, or nothing when it is not strict Base64. "" decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decoded(std::string_view text);
// The same after dropping every character outside the alphabet and "=" (line breaks, spaces), as
// the platform reads Base64 with its ignore-unknown-characters option.
std::optional<std::vector<std::uint8_t>> decodedIgnoringUnknownCharacters(std::string_view text);

// The padded Base64 text of `bytes`, without line breaks.
std::string encoded(std::span<const std::uint8_t> bytes);
std::string encoded(std::string_view bytes);

}  // namespace platform::Base64
