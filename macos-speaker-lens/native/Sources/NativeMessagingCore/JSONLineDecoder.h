// JSONLineDecoder splits the desktop application's socket stream, read in chunks of any size,
// into lines: each message is one JSON object or array followed by a line feed. An empty line is
// an error, not a separator, and a carriage return before the line feed stays in the line. One
// decoder serves one stream on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sablewick {

class JSONLineDecoder {
 public:
  explicit JSONLineDecoder(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  std::size_t maxBytes() const { return maxBytes_; }

  // Buffers `chunk` and returns the lines it completes without their line feeds, oldest first.
  // A line of exactly maxBytes is accepted. Throws NativeMessagingError frameTooLarge for a line,
  // or bytes waiting for their line feed, longer than maxBytes, and invalidJSON for an empty line
  // or one that is not a JSON object or array. On a throw the lines completed in the same call
  // are lost; a failing complete line has already left the buffer.
  std::vector<std::vector<std::uint8_t>> append(std::span<const std::uint8_t> chunk);

 private:
  std::size_t maxBytes_;
  std::vector<std::uint8_t> buffer_;
  // Bytes at the front of buffer_ already known to hold no line feed, so a long line fed in
  // small chunks is scanned once.
  std::size_t scanned_ = 0;
};

}  // namespace sablewick
