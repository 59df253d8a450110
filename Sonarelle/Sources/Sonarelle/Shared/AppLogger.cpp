/*
 * Sends each message to the system log and, for the more severe levels, to standard error. The six
 * level methods all go through log, which takes one copy of the process-wide settings, drops
 * messages below the minimum and then serves the two outputs independently. Settings and default
 * subsystem sit in two heap records, each behind its own mutex, and the locks are held only while
 * a value is copied or replaced, never during output. If standard error cannot be written, a
 * notice goes to standard output instead.
 */
#include "Shared/AppLogger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "Foundation/DateFormatter.h"
#include "Foundation/Error.h"

namespace sonarelle {

namespace {

// The configuration record and its lock, made once per process. Never destroyed, so components
// that log from static destructors still find it.
struct ConfigurationBox {
  std::mutex lock;
  AppLogger::Configuration configuration;
};

ConfigurationBox& configurationBox() {
  static ConfigurationBox* const box = new ConfigurationBox();
  return *box;
}

// Returns a copy, made while the lock is still held, so the caller sees a minimum level and
// mirroring switch that belong together and can use them without the lock.
AppLogger::Configuration configurationSnapshot() {
  ConfigurationBox& box = configurationBox();
  std::lock_guard guard(box.lock);
  return box.configuration;
}

// The default subsystem is read when a logger is made, possibly on several threads; a mutex
// keeps those reads well defined.
struct DefaultSubsystem {
  std::mutex lock;
  std::string value = "com.kestrelvane";
};

// Like the configuration record, it is allocated once and never freed, so a logger can still be
// made while static objects are being destroyed.
DefaultSubsystem& defaultSubsystemBox() {
  static DefaultSubsystem* const box = new DefaultSubsystem();
  return *box;
}

// The system log has fewer types than there are levels: warning shares the error type with error,
// and notice becomes the default type.
platform::OSLogType logType(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return platform::OSLogType::debug;
    case AppLogger::Level::info: return platform::OSLogType::info;
    case AppLogger::Level::notice: return platform::OSLogType::default_;
    case AppLogger::Level::warning: return platform::OSLogType::error;
    case AppLogger::Level::error: return platform::OSLogType::error;
    case AppLogger::Level::fault: return platform::OSLogType::fault;
  }
  // Reached only for a value outside the six enumerators, which a cast to Level can produce.
  return platform::OSLogType::default_;
}

const char* levelWord(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return "DEBUG";
    case AppLogger::Level::info: return "INFO";
    case AppLogger::Level::notice: return "NOTICE";
    case AppLogger::Level::warning: return "WARN";
    case AppLogger::Level::error: return "ERROR";
    case AppLogger::Level::fault: return "FAULT";
  }
  return "";
}

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushing at once makes the line visible even when standard output is buffered, as it is when
  // it goes to a file or pipe.
  std::fflush(stdout);
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
  // The bounds must match the first and last enumerator, so a new level needs a change here as
  // well as in logType and levelWord.
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<Level>(rawValue);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

// osLogger_ is declared first and therefore initialised first, from the still intact strings; the
// moves into the other two members come afterwards. Reordering the members would hand it emptied
// strings.
AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(subsystem, category), subsystem_(std::move(subsystem)),
      category_(std::move(category)) {}

void AppLogger::debug(const std::string& message) const { log(Level::debug, message); }
void AppLogger::info(const std::string& message) const { log(Level::info, message); }
void AppLogger::notice(const std::string& message) const { log(Level::notice, message); }
void AppLogger::warning(const std::string& message) const { log(Level::warning, message); }
void AppLogger::error(const std::string& message) const { log(Level::error, message); }
void AppLogger::fault(const std::string& message) const { log(Level::fault, message); }

AppLogger::Level AppLogger::minimumLevel() { return configurationSnapshot().minimumLevel; }

// Changes one field under the lock and leaves the mirroring switch as it was.
void AppLogger::setMinimumLevel(Level level) {
  ConfigurationBox& box = configurationBox();
  std::lock_guard guard(box.lock);
  box.configuration.minimumLevel = level;
}

bool AppLogger::mirrorsToConsole() { return configurationSnapshot().mirrorsToConsole; }

void AppLogger::setMirrorsToConsole(bool mirrors) {
  ConfigurationBox& box = configurationBox();
  std::lock_guard guard(box.lock);
  box.configuration.mirrorsToConsole = mirrors;
}

std::string AppLogger::defaultSubsystem() {
  DefaultSubsystem& box = defaultSubsystemBox();
  std::lock_guard guard(box.lock);
  return box.value;
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  DefaultSubsystem& box = defaultSubsystemBox();
  std::lock_guard guard(box.lock);
  box.value = std::move(subsystem);
}

void AppLogger::log(Level level, const std::string& message) const {
  // One snapshot serves the whole call, so a change made by another thread meanwhile cannot affect
  // half of a message's handling.
  const Configuration configuration = configurationSnapshot();
  if (level < configuration.minimumLevel) return;

  const platform::OSLogType type = logType(level);
  if (osLogger_.isEnabled(type)) osLogger_.log(type, message);

  // The mirror does not depend on whether the system log accepted the message. Above notice means
  // warning, error and fault, so an info message is never mirrored, whatever the minimum level.
  if (configuration.mirrorsToConsole && level > Level::notice) {
    logToConsoleSynchronously(level, category_, message);
  }
}

// The subsystem does not appear in the line; the "Sonarelle." prefix is fixed. The line break is
// part of the result, so the line and its end go out together.
std::string AppLogger::consoleLine(Level level, const std::string& category,
                                   const std::string& message,
                                   const platform::DateFormatter& formatter) {
  std::string line = "[";
  line += formatter.stringFromDate(platform::Date::now());
  line += "] [";
  line += levelWord(level);
  line += "] [Sonarelle.";
  line += category;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void AppLogger::writeToStandardError(const std::string& bytes) {
  size_t written = 0;
  // write may take only part of the bytes, so the loop goes on from where it stopped: if 30 of 80
  // bytes are taken, the next call offers the remaining 50. An interruption by a signal is retried
  // without moving on, and an empty string writes nothing.
  while (written < bytes.size()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw platform::posixError(errno);
    written += static_cast<size_t>(n);
  }
}

void AppLogger::logToConsoleSynchronously(Level level, const std::string& category,
                                          const std::string& message) {
  // The formatter is local to the call, so threads logging at the same time share no formatter
  // state.
  platform::DateFormatter formatter;
  formatter.setDateFormat("HH:mm:ss.SSS");
  try {
    writeToStandardError(consoleLine(level, category, message, formatter));
  } catch (const platform::Error& error) {
    printLine("Failed to write to stderr: " + error.localizedDescription());
  }
}

}  // namespace sonarelle
