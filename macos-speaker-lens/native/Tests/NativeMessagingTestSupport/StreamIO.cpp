/*
 * Builds the test reads in layers: waitReadable polls up to a deadline, readSome does one read
 * after it, and the frame, line and whole-stream readers loop over that. A timeout is turned into
 * a deadline once, at the start of a call, so a peer that trickles bytes cannot stretch the total
 * wait.
 */
#include "StreamIO.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace sablewick::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `descriptor` to be readable (or at end of file) until `deadline`.
bool waitReadable(int descriptor, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so an interrupted poll waits only for the time left. The cast
    // rounds down: less than one millisecond counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{descriptor, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // Hang-up and error conditions count as ready too; the read that follows tells them apart.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// One read of what is there: the bytes, empty at end of file, nothing on timeout or error.
std::optional<std::string> readSome(int descriptor, std::size_t limit, Clock::time_point deadline) {
  if (!waitReadable(descriptor, deadline)) return std::nullopt;
  std::string chunk(limit, '\0');
  ssize_t count;
  do {
    count = ::read(descriptor, chunk.data(), chunk.size());
  } while (count < 0 && errno == EINTR);
  if (count < 0) return std::nullopt;
  chunk.resize(static_cast<std::size_t>(count));
  return chunk;
}

}  // namespace

bool writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    // A write may take just part of the bytes, so the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::optional<std::string> readExactly(int descriptor, std::size_t count,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string result;
  while (result.size() < count) {
    // Asks for no more than is missing, which leaves the bytes of a following frame in the
    // descriptor.
    std::optional<std::string> chunk = readSome(descriptor, count - result.size(), deadline);
    // An empty chunk is end of file. The bytes gathered so far are dropped, as a partial result is
    // not returned.
    if (!chunk || chunk->empty()) return std::nullopt;
    result += *chunk;
  }
  return result;
}

std::string readToEnd(int descriptor, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string result;
  for (;;) {
    std::optional<std::string> chunk = readSome(descriptor, 65536, deadline);
    // End of file, timeout and error all end here, so the caller cannot tell a complete stream
    // from one cut short.
    if (!chunk || chunk->empty()) return result;
    result += *chunk;
  }
}

std::optional<std::string> readFrame(int descriptor, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  std::optional<std::string> header = readExactly(descriptor, 4, left());
  if (!header) return std::nullopt;
  std::size_t length = 0;
  // Starts at the highest byte: 02 01 00 00 gives 0x0102, or 258. The unsigned cast keeps bytes
  // from 0x80 up from being sign-extended into the length.
  for (int index = 3; index >= 0; --index) {
    length = length << 8 | static_cast<unsigned char>((*header)[index]);
  }
  // The payload gets only the time the header left over. A length of zero returns an empty string
  // without reading.
  return readExactly(descriptor, length, left());
}

bool waitUntilPeerHasRead(int descriptor, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // For a Unix stream socket this is the memory of sent data the peer has not read yet.
    int unread = 0;
    if (::ioctl(descriptor, SIOCOUTQ, &unread) != 0) return false;
    // Tested before the deadline, so data already read counts as success even when time is up.
    if (unread == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<std::string> LineReader::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before any read. If "a\nb\nc" arrives at once, two calls return "a"
    // and "b", and "c" stays in buffer_ until its line feed comes; after end of file or a timeout
    // it can still be seen through pending().
    const std::size_t lineFeed = buffer_.find('\n');
    if (lineFeed != std::string::npos) {
      std::string line = buffer_.substr(0, lineFeed);
      buffer_.erase(0, lineFeed + 1);
      return line;
    }
    std::optional<std::string> chunk = readSome(descriptor_, 65536, deadline);
    if (!chunk || chunk->empty()) return std::nullopt;
    buffer_ += *chunk;
  }
}

}  // namespace sablewick::testing
