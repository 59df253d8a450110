/*
 * Collects the stream in one buffer and walks it with an offset, cutting out each complete frame.
 * The decoded frames are erased together, at the end of the call or just before a throw.
 */
#include "NativeMessageDecoder.h"

#include "JSONMessage.h"
#include "NativeMessagingError.h"

namespace sablewick {

namespace {

constexpr std::size_t kHeaderBytes = 4;

// Built byte by byte, so the host's byte order and the header's alignment do not matter: 02 01 00
// 00 gives 258.
std::uint32_t declaredLength(const std::uint8_t* header) {
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> NativeMessageDecoder::append(
    std::span<const std::uint8_t> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  std::vector<std::vector<std::uint8_t>> payloads;
  std::size_t start = 0;  // first byte of the frame being decoded
  auto dropDecoded = [&] { buffer_.erase(buffer_.begin(), buffer_.begin() + start); };

  while (buffer_.size() - start >= kHeaderBytes) {
    const std::uint32_t length = declaredLength(buffer_.data() + start);
    if (length > maxBytes_) {
      dropDecoded();
      throw NativeMessagingError(NativeMessagingError::Kind::frameTooLarge);
    }
    // The loop condition guarantees four bytes after start, so this subtraction cannot wrap. A
    // header declaring 10 with 9 payload bytes present waits for the next call.
    if (buffer_.size() - start - kHeaderBytes < length) break;

    std::span<const std::uint8_t> payload(buffer_.data() + start + kHeaderBytes, length);
    if (!isJSONMessage(payload)) {
      dropDecoded();
      throw NativeMessagingError(NativeMessagingError::Kind::invalidJSON);
    }
    payloads.emplace_back(payload.begin(), payload.end());
    start += kHeaderBytes + length;
  }
  dropDecoded();
  return payloads;
}

}  // namespace sablewick
