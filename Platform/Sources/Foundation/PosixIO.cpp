/*
 * Loops over the raw read and write calls until the whole count is transferred, handing errno back
 * as the result.
 */
#include "Foundation/PosixIO.h"

#include <unistd.h>

#include <cerrno>

namespace platform::detail {

int writeAll(int descriptor, const void* bytes, std::size_t count) {
  const char* next = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t written = ::write(descriptor, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    next += written;
    count -= static_cast<std::size_t>(written);
  }
  return 0;
}

int readUpTo(int descriptor, void* bytes, std::size_t count, std::size_t& received) {
  char* next = static_cast<char*>(bytes);
  // Counts from zero and stays accurate on failure, covering the bytes that arrived before the
  // error.
  received = 0;
  while (received < count) {
    ssize_t n = ::read(descriptor, next + received, count - received);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // End of file is still a success; the caller recognises it by received being less than count.
    if (n == 0) break;
    received += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace platform::detail
