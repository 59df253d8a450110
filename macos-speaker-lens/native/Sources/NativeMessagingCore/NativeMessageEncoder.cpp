/*
 * Builds the frame in one new buffer, after a size check that also makes the narrowing of the
 * length to 32 bits lossless.
 */
#include "NativeMessageEncoder.h"

#include <limits>

#include "NativeMessagingError.h"

namespace sablewick::NativeMessageEncoder {

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> payload, std::size_t maxBytes) {
  if (payload.size() > maxBytes || payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw NativeMessagingError(NativeMessagingError::Kind::frameTooLarge);
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> result;
  result.reserve(4 + payload.size());
  // Lowest byte first, whatever the host's byte order: a length of 258 becomes 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    result.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  result.insert(result.end(), payload.begin(), payload.end());
  return result;
}

}  // namespace sablewick::NativeMessageEncoder
