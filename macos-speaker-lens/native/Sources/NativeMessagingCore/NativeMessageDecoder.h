// NativeMessageDecoder turns the browser's native-messaging byte stream, read in chunks of any
// size, back into payloads. It refuses a frame as soon as its header declares more than
// `maxBytes`, and every payload must be a JSON object or array. One decoder serves one stream
// on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sablewick {

class NativeMessageDecoder {
 public:
  explicit NativeMessageDecoder(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  std::size_t maxBytes() const { return maxBytes_; }

  // Buffers `chunk` and returns the payloads it completes, oldest first; a partial frame stays
  // buffered for the next call. Throws NativeMessagingError frameTooLarge for a declared length
  // over maxBytes (before any of its payload has arrived) and invalidJSON for a payload that is
  // not a JSON object or array, a zero-length one included. On a throw the payloads completed
  // in the same call are lost and the offending frame stays at the front of the buffer.
  std::vector<std::vector<std::uint8_t>> append(std::span<const std::uint8_t> chunk);

 private:
  std::size_t maxBytes_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace sablewick
