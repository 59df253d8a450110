// The validity rule for every message the host passes on: the bytes must parse as one UTF-8
// JSON document whose top level is an object or an array. Scalars at top level, empty input,
// trailing bytes and malformed text are invalid. Nothing is re-serialised; callers forward the
// bytes they checked.
#pragma once

#include <cstdint>
#include <span>

namespace sablewick {

// True when `bytes` is a JSON object or array, as above.
bool isJSONMessage(std::span<const std::uint8_t> bytes);

}  // namespace sablewick
