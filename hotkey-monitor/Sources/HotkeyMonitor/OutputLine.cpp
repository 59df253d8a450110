/*
 * Writes the text by its length, so it needs no terminating null.
 */
#include "HotkeyMonitor/OutputLine.h"

#include <cstdio>

namespace sablewick {

void writeOutputLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace sablewick
