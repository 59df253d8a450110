// Logger writes records to the system log under a subsystem and a category, the stand-in for
// the platform's unified log. Each record has a type (debug, info, default, error, fault) and one
// message. Records go to the systemd journal when its socket is present, and nowhere when it is
// not; while a LogCapture exists they go to it instead (see LogCapture.h). Ask isEnabled before
// building an expensive message. Loggers are cheap values and may be used from any thread.
#pragma once

#include <string>

namespace platform {

enum class OSLogType {
  debug,
  info,
  default_,  // "default" is a keyword
  error,
  fault,
};

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Whether a record of `type` would be kept anywhere. False for every type when neither a
  // capture nor the journal is there.
  bool isEnabled(OSLogType type) const;
  // Emits one record with `message` as its whole text (the record's format is "%s" with the
  // message as the only argument, so "%" in the message is not interpreted). A disabled type is
  // dropped. Never fails towards the caller.
  void log(OSLogType type, const std::string& message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace platform
