// NativeMessageEncoder frames a payload for the browser's native-messaging stream: a 4-byte
// little-endian length followed by the payload bytes unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sablewick::NativeMessageEncoder {

// The frame for `payload`. An empty payload gives four zero bytes. Throws NativeMessagingError
// frameTooLarge when the payload is longer than `maxBytes` or than a 32-bit length can say.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload, std::size_t maxBytes);

}  // namespace sablewick::NativeMessageEncoder
