// Reading and writing pipes and sockets in tests, every wait bounded so a broken peer fails the
// test instead of hanging it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sablewick::testing {

// Long enough for a loaded machine; only a broken peer ever reaches it.
inline constexpr std::chrono::milliseconds kIOTimeout{20000};

// Writes all of `bytes`; false on a write error.
bool writeAll(int descriptor, std::string_view bytes);

// Exactly `count` bytes, or nothing when end of file or the timeout comes first.
std::optional<std::string> readExactly(int descriptor, std::size_t count,
                                       std::chrono::milliseconds timeout = kIOTimeout);

// Everything up to end of file, or up to the timeout.
std::string readToEnd(int descriptor, std::chrono::milliseconds timeout = kIOTimeout);

// The payload of the next native message frame on `descriptor`, or nothing as above.
std::optional<std::string> readFrame(int descriptor, std::chrono::milliseconds timeout = kIOTimeout);

// Waits until the peer of the connected Unix socket `descriptor` has read everything sent so
// far, so the next write reaches it in a read of its own. False at the timeout.
bool waitUntilPeerHasRead(int descriptor, std::chrono::milliseconds timeout = kIOTimeout);

// Splits a stream into lines ending in a line feed.
class LineReader {
 public:
  explicit LineReader(int descriptor) : descriptor_(descriptor) {}

  // The next line without its line feed, or nothing when end of file or the timeout comes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kIOTimeout);
  // Bytes read past the last returned line.
  const std::string& pending() const { return buffer_; }

 private:
  int descriptor_;
  std::string buffer_;
};

}  // namespace sablewick::testing
