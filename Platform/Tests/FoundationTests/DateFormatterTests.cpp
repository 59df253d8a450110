/*
 * Checks formatting and strict parsing of dates by pattern, locale and time zone. The table tests
 * fix the locale and the zone, so their results do not depend on the machine. The last test
 * instead changes the TZ variable of the process to see which zone is used when none is set, and
 * puts it back at the end.
 */
#include "Foundation/DateFormatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

constexpr const char* kHTTPDate = "EEE, dd MMM yyyy HH:mm:ss zzz";

// 2015-10-21 07:28:00 UTC.
constexpr double kUnixTime = 1445412480;

void configure(platform::DateFormatter& formatter, const std::string& pattern,
               const std::string& locale, const std::string& timeZone) {
  formatter.setDateFormat(pattern);
  formatter.setLocaleIdentifier(locale);
  formatter.setTimeZoneIdentifier(timeZone);
}

TEST(DateFormatterTests, FormatsPatterns) {
  struct Case {
    const char* pattern;
    const char* timeZone;
    double unixTime;
    const char* expected;
  };
  // Kolkata is 5:30 ahead, so 07:28 becomes 12:58. Taking 7 hours and 28 minutes off the base time
  // lands exactly on midnight, which must read 00 and not 24.
  const Case cases[] = {
      {"HH:mm:ss.SSS", "GMT", kUnixTime + 0.25, "07:28:00.250"},
      {"HH:mm:ss.SSS", "Asia/Kolkata", kUnixTime + 0.25, "12:58:00.250"},
      // Fractions are cut, so a time never shows the next second early.
      {"HH:mm:ss.SSS", "GMT", kUnixTime + 59.9996, "07:28:59.999"},
      {"HH:mm:ss.SSS", "GMT", kUnixTime - 7 * 3600 - 28 * 60, "00:00:00.000"},
      {kHTTPDate, "GMT", kUnixTime, "Wed, 21 Oct 2015 07:28:00 GMT"},
      {kHTTPDate, "GMT", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"", "GMT", kUnixTime, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + c.timeZone);
    platform::DateFormatter formatter;
    configure(formatter, c.pattern, "en_US_POSIX", c.timeZone);
    EXPECT_EQ(formatter.stringFromDate(platform::Date::fromTimeIntervalSince1970(c.unixTime)),
              c.expected);
  }
}

TEST(DateFormatterTests, ParsesHTTPDatesStrictly) {
  struct Case {
    const char* text;
    std::optional<double> unixTime;
  };
  // The whole text has to match the pattern: trailing words, a missing time and an unknown month
  // name are each refused rather than partly read.
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", kUnixTime},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT trailing", std::nullopt},
      {"Wed, 21 Oct 2015", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"120", std::nullopt},
      {"", std::nullopt},
  };
  platform::DateFormatter formatter;
  configure(formatter, kHTTPDate, "en_US_POSIX", "GMT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<platform::Date> date = formatter.dateFromString(c.text);
    ASSERT_EQ(date.has_value(), c.unixTime.has_value());
    if (date) {
      EXPECT_EQ(date->timeIntervalSince1970(), *c.unixTime);
    }
  }
}

TEST(DateFormatterTests, UsesTheCurrentTimeZoneUnlessOneIsSet) {
  const char* previous = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. The pointer itself
  // is used later only to tell whether TZ was set.
  const std::string saved = previous ? previous : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();

  platform::DateFormatter formatter;
  formatter.setDateFormat("HH:mm");
  EXPECT_EQ(formatter.stringFromDate(platform::Date::fromTimeIntervalSince1970(kUnixTime)),
            "12:58");
  // An explicit zone wins over TZ, even on a formatter already used with the current one.
  formatter.setTimeZoneIdentifier("GMT");
  EXPECT_EQ(formatter.stringFromDate(platform::Date::fromTimeIntervalSince1970(kUnixTime)),
            "07:28");

  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
