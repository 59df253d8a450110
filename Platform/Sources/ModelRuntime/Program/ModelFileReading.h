// Model directories come from outside, so a file of one is read whole only when it is a regular
// file within a size its kind can need: a FIFO must not hang the load, nor a link to a device or
// an oversized file exhaust memory.
#pragma once

#include <cstddef>
#include <string>

#include "Foundation/Data.h"

namespace platform::mil {

// The bytes of the file at `path`. Throws ModelFormatError (path, line 0, "cannot be read: " and
// the read error's description) for a missing or unreadable file, anything but a regular file
// after links, and a file over `maxBytes`.
Data readModelFile(const std::string& path, std::size_t maxBytes);

}  // namespace platform::mil
