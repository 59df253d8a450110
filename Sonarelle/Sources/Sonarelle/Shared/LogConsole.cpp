/*
 * Serialises console lines from many threads and falls back to standard output when standard error
 * fails.
 */
#include "Shared/LogConsole.h"

#include <cstdio>

#include "Foundation/Error.h"

namespace sonarelle {

LogConsole::LogConsole() { dateFormatter_.setDateFormat("HH:mm:ss.SSS"); }

void LogConsole::write(AppLogger::Level level, const std::string& category,
                       const std::string& message) {
  // Held while formatting too, because the date formatter is shared by all callers.
  std::lock_guard lock(mutex_);
  try {
    AppLogger::writeToStandardError(AppLogger::consoleLine(level, category, message, dateFormatter_));
  } catch (const platform::Error& error) {
    const std::string line =
        "Fatal: Failed to write to standard error. Underlying error: " + error.localizedDescription();
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Flushed at once, since standard output may be buffered.
    std::fflush(stdout);
  }
}

}  // namespace sonarelle
