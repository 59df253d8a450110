// LogConsole writes AppLogger's console lines to standard error one at a time, from any thread,
// with one date formatter of its own ("HH:mm:ss.SSS", current locale and time zone). AppLogger
// does not use it; its own mirror writes each line directly.
#pragma once

#include <mutex>
#include <string>

#include "Foundation/DateFormatter.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

class LogConsole {
 public:
  LogConsole();

  // Writes the console line of the message to standard error. When the write fails, prints
  // "Fatal: Failed to write to standard error. Underlying error: " and the error's description
  // as one line on standard output. Never throws.
  void write(AppLogger::Level level, const std::string& category, const std::string& message);

 private:
  std::mutex mutex_;
  platform::DateFormatter dateFormatter_;
};

}  // namespace sonarelle
