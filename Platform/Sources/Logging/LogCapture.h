// LogCapture keeps, in memory, every record that any Logger of the process emits while the
// capture exists, so tests can assert what was logged. While it exists, nothing goes to the
// journal. At most one capture exists at a time; make it on the test's thread before the code
// under test starts logging.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Logging/Logger.h"

namespace platform {

struct LogRecord {
  std::string subsystem;
  std::string category;
  OSLogType type = OSLogType::default_;
  std::string message;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class LogCapture {
 public:
  // Installs the capture with every type enabled and no records.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records so far, in the order they were emitted.
  std::vector<LogRecord> records() const;
  void clear();
  // A disabled type reports isEnabled false on every logger and its records are dropped.
  void setEnabled(OSLogType type, bool enabled);

 private:
  friend class Logger;
  // Whether a capture is installed; when it is, it decides alone where records go.
  static bool isInstalled();
  static bool isEnabled(OSLogType type);
  static void append(LogRecord record);
};

}  // namespace platform
