// Descriptor loops shared by this module's file types (Data, FileHandle, the whole-file writes).
// Not for use outside Foundation.
#pragma once

#include <cstddef>

namespace platform::detail {

// Writes all `count` bytes, retrying after EINTR and short writes. Returns 0 or the errno value.
int writeAll(int descriptor, const void* bytes, std::size_t count);

// Reads until `count` bytes arrived or the end of the file; sets `received`. Returns 0 or errno.
int readUpTo(int descriptor, void* bytes, std::size_t count, std::size_t& received);

}  // namespace platform::detail
