/*
 * Wraps the POSIX read in a loop that repeats only interrupted calls, and reports data, end of
 * file and failure as a value, an empty optional and an exception.
 */
#include "StreamChunkReader.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "Foundation/Error.h"

namespace sablewick::StreamChunkReader {

std::optional<std::vector<std::uint8_t>> read(int descriptor, std::size_t maxBytes) {
  // A zero-size read could return 0 and pass for end of file.
  assert(maxBytes > 0 && "a chunk must be able to hold at least one byte");
  std::vector<std::uint8_t> buffer(maxBytes);
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count > 0) {
      buffer.resize(static_cast<std::size_t>(count));
      return buffer;
    }
    if (count == 0) return std::nullopt;
    if (errno != EINTR) throw platform::posixError(errno);
  }
}

}  // namespace sablewick::StreamChunkReader
