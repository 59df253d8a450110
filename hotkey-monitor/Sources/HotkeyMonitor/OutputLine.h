// The helpers report results as single lines on standard output; a monitor's reader waits for
// each line, so every line is flushed as it is written.
#pragma once

#include <string_view>

namespace sablewick {

// Writes `text` and a line feed to standard output and flushes it.
void writeOutputLine(std::string_view text);

}  // namespace sablewick
