#include "Logger.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <array>

#include "Logging/LogCapture.h"

#if SABLEWICK_HAS_JOURNAL
#include <systemd/sd-journal.h>
#endif

namespace platform {

namespace {

#if SABLEWICK_HAS_JOURNAL
// Looked up once: without journald there is no socket, and sending would only fail.
bool journalIsPresent() {
  static const bool present = [] {
    struct stat status{};
    return stat("/run/systemd/journal/socket", &status) == 0 && S_ISSOCK(status.st_mode);
  }();
  return present;
}

// Syslog priorities: debug 7, info 6, notice 5, error 3, critical 2.
const char* journalPriority(OSLogType type) {
  switch (type) {
    case OSLogType::debug: return "PRIORITY=7";
    case OSLogType::info: return "PRIORITY=6";
    case OSLogType::default_: return "PRIORITY=5";
    case OSLogType::error: return "PRIORITY=3";
    case OSLogType::fault: return "PRIORITY=2";
  }
  return "PRIORITY=5";
}

void sendToJournal(const std::string& subsystem, const std::string& category, OSLogType type,
                   const std::string& message) {
  // Whole fields as iovecs, so the message is never run through a format string.
  const std::string fields[] = {
      "MESSAGE=" + message,
      journalPriority(type),
      "SYSLOG_IDENTIFIER=" + subsystem,
      "LOG_SUBSYSTEM=" + subsystem,
      "LOG_CATEGORY=" + category,
  };
  std::array<iovec, std::size(fields)> vector{};
  for (size_t i = 0; i < vector.size(); ++i) {
    vector[i].iov_base = const_cast<char*>(fields[i].data());
    vector[i].iov_len = fields[i].size();
  }
  // A failed send is dropped: logging never fails towards its caller.
  (void)sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
}
#else
bool journalIsPresent() { return false; }
void sendToJournal(const std::string&, const std::string&, OSLogType, const std::string&) {}
#endif

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::isEnabled(OSLogType type) const {
  if (LogCapture::isInstalled()) return LogCapture::isEnabled(type);
  return journalIsPresent();
}

void Logger::log(OSLogType type, const std::string& message) const {
  if (LogCapture::isInstalled()) {
    LogCapture::append(LogRecord{subsystem_, category_, type, message});
    return;
  }
  if (journalIsPresent()) sendToJournal(subsystem_, category_, type, message);
}

}  // namespace platform
