// StreamChunkReader reads the next chunk of a stream with a single read, so a relay passes on
// whatever has arrived instead of waiting for a full buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sablewick::StreamChunkReader {

// The bytes one read of up to `maxBytes` (positive) returns from `descriptor`, a short read
// unchanged, or nothing at end of file. Interrupted reads are retried; any other failure throws
// a platform::Error in the POSIX domain whose code is errno.
std::optional<std::vector<std::uint8_t>> read(int descriptor, std::size_t maxBytes);

}  // namespace sablewick::StreamChunkReader
