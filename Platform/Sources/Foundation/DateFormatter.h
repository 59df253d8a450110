// DateFormatter turns dates into text and back with a fixed pattern such as "HH:mm:ss.SSS" or
// "EEE, dd MMM yyyy HH:mm:ss zzz" (the Unicode date-field symbols, the same patterns the system
// uses everywhere). A new formatter uses the process's current locale and time zone; set a locale
// identifier such as "en_US_POSIX" and a time-zone identifier such as "GMT" for fixed texts like
// HTTP dates. A formatter may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Foundation/Date.h"

namespace platform {

class DateFormatter {
 public:
  DateFormatter();
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  // The pattern; empty until set, and an empty pattern formats every date as "".
  std::string dateFormat() const;
  void setDateFormat(std::string pattern);

  // The locale identifier, empty for the process's current locale (from the environment).
  std::string localeIdentifier() const;
  void setLocaleIdentifier(std::string identifier);

  // The time-zone identifier ("GMT", "Europe/Paris"), empty for the current time zone, which
  // follows TZ and the system setting at the time of use. An unknown identifier acts as GMT.
  std::string timeZoneIdentifier() const;
  void setTimeZoneIdentifier(std::string identifier);

  // The date formatted with the pattern. Fractional seconds are truncated, never rounded up.
  std::string stringFromDate(Date date) const;
  // The date the whole text denotes, or nothing when the text does not match the pattern
  // strictly or has characters left over.
  std::optional<Date> dateFromString(const std::string& text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
