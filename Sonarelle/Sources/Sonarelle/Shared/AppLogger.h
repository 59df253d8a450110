// AppLogger is the toolkit's one logging facility. Every component owns one with a category of
// its own and writes messages at six levels. A message at or above the process-wide minimum
// level goes to the system log under the logger's subsystem and category; while console
// mirroring is on, warnings and worse also go to standard error as one line:
//   [14:03:07.250] [WARN] [Sonarelle.AudioConverter] <message>
// The minimum level and the mirroring switch are process-wide and may be changed from any
// thread; a change holds for the next message of every logger. Logging never fails.
#pragma once

#include <optional>
#include <string>

#include "Logging/Logger.h"

namespace platform {
class DateFormatter;
}

namespace sonarelle {

class AppLogger {
 public:
  // Ordered by raw value, so the relational operators compare severity.
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  struct Configuration {
    Level minimumLevel = Level::debug;
    bool mirrorsToConsole = true;

    friend bool operator==(const Configuration&, const Configuration&) = default;
  };

  // The level with raw value 0 to 5; no level for any other integer.
  static std::optional<Level> levelFromRawValue(int rawValue);

  // Under the default subsystem as it is at this moment.
  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  void debug(const std::string& message) const;
  void info(const std::string& message) const;
  void notice(const std::string& message) const;
  void warning(const std::string& message) const;
  void error(const std::string& message) const;
  void fault(const std::string& message) const;

  // Process-wide settings, initially debug and true.
  static Level minimumLevel();
  static void setMinimumLevel(Level level);
  static bool mirrorsToConsole();
  static void setMirrorsToConsole(bool mirrors);

  // The subsystem of loggers made from a category alone, initially "com.kestrelvane". A change
  // affects only loggers made afterwards.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  const platform::Logger& osLogger() const { return osLogger_; }
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // The console line of a message, time stamped with `formatter` at the current time:
  // "[" time "] [" level word "] [Sonarelle." category "] " message "\n". Shared with LogConsole.
  static std::string consoleLine(Level level, const std::string& category,
                                 const std::string& message,
                                 const platform::DateFormatter& formatter);
  // Writes all of `bytes` to standard error. Throws platform::Error (POSIX domain) when the
  // write fails. Shared with LogConsole.
  static void writeToStandardError(const std::string& bytes);

 private:
  void log(Level level, const std::string& message) const;
  static void logToConsoleSynchronously(Level level, const std::string& category,
                                        const std::string& message);

  platform::Logger osLogger_;
  std::string subsystem_;
  std::string category_;
};

}  // namespace sonarelle
