/*
 * Checks where a log message ends up: in the system log, seen through LogCapture, and on standard
 * error, seen through StreamCapture. Minimum level and console mirroring are static settings
 * shared by all loggers, so the fixture puts them back around each test. A logger's subsystem, by
 * contrast, is fixed when it is made. Console lines start with a time that varies, so most checks
 * compare just the text after it.
 */
#include "Shared/AppLogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "Logging/LogCapture.h"
#include "StreamCapture.h"
#include "TimeStamp.h"

namespace {

using platform::LogCapture;
using platform::LogRecord;
using platform::OSLogType;
using sonarelle::AppLogger;
using sonarelle::testing::StreamCapture;
using sonarelle::testing::afterTimeStamp;
using Level = AppLogger::Level;

// Maps a table's level to the matching method. With no default label, a compiler that warns about
// unhandled enumerators can point here when a level is added.
void emit(const AppLogger& logger, Level level, const std::string& message) {
  switch (level) {
    case Level::debug: return logger.debug(message);
    case Level::info: return logger.info(message);
    case Level::notice: return logger.notice(message);
    case Level::warning: return logger.warning(message);
    case Level::error: return logger.error(message);
    case Level::fault: return logger.fault(message);
  }
}

// The settings outlive a test, so they are reset before it, whatever ran earlier, and after it,
// for whatever runs next.
class AppLoggerTests : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    AppLogger::setMinimumLevel(Level::debug);
    AppLogger::setMirrorsToConsole(true);
  }

  // Built before SetUp and destroyed after TearDown, so it covers the whole test body.
  LogCapture capture_;
};

TEST_F(AppLoggerTests, LevelMinimumAndMirrorDecideWhereAMessageGoes) {
  struct Case {
    Level minimum;
    bool mirror;
    Level level;
    std::optional<OSLogType> record;  // the system-log record's type, if any
    const char* word;                 // the console word, or null for no console line
  };
  // A message under the minimum goes nowhere. One that passes gets a system record, and also a
  // console line if mirroring is on and the level is warning or higher. The system log has no
  // warning type, so warning is recorded as error while the console still says WARN.
  const Case cases[] = {
      {Level::debug, true, Level::debug, OSLogType::debug, nullptr},
      {Level::debug, true, Level::info, OSLogType::info, nullptr},
      {Level::debug, true, Level::notice, OSLogType::default_, nullptr},
      {Level::debug, true, Level::warning, OSLogType::error, "WARN"},
      {Level::debug, true, Level::error, OSLogType::error, "ERROR"},
      {Level::debug, true, Level::fault, OSLogType::fault, "FAULT"},
      {Level::debug, false, Level::warning, OSLogType::error, nullptr},
      {Level::debug, false, Level::fault, OSLogType::fault, nullptr},
      {Level::notice, true, Level::info, std::nullopt, nullptr},
      {Level::notice, true, Level::notice, OSLogType::default_, nullptr},
      {Level::error, true, Level::warning, std::nullopt, nullptr},
      {Level::error, true, Level::error, OSLogType::error, "ERROR"},
      {Level::fault, true, Level::error, std::nullopt, nullptr},
      {Level::fault, true, Level::fault, OSLogType::fault, "FAULT"},
  };
  // One logger serves every row, which shows that settings are read at each call and not stored
  // when the logger is made.
  const AppLogger logger("com.example.tests", "Table");
  for (const Case& c : cases) {
    SCOPED_TRACE("minimum " + std::to_string(static_cast<int>(c.minimum)) + ", mirror " +
                 std::to_string(c.mirror) + ", level " + std::to_string(static_cast<int>(c.level)));
    AppLogger::setMinimumLevel(c.minimum);
    AppLogger::setMirrorsToConsole(c.mirror);
    // The capture spans the whole loop, so records of earlier rows have to go first.
    capture_.clear();

    StreamCapture standardError(STDERR_FILENO);
    emit(logger, c.level, "the message");
    const std::string console = standardError.take();

    const std::vector<LogRecord> records = capture_.records();
    if (c.record) {
      const std::vector<LogRecord> expected = {
          {"com.example.tests", "Table", *c.record, "the message"}};
      EXPECT_EQ(records, expected);
    } else {
      EXPECT_TRUE(records.empty());
    }
    if (c.word) {
      EXPECT_EQ(afterTimeStamp(console),
                " [" + std::string(c.word) + "] [Sonarelle.Table] the message\n")
          << console;
    } else {
      EXPECT_EQ(console, "");
    }
  }
}

TEST_F(AppLoggerTests, ConsoleLineShowsTheCategoryAndTheMessageAsTheyAre) {
  struct Case {
    const char* category;
    const char* message;
    const char* rest;  // the line after the time stamp
  };
  // The message is data, never a format string, so "%s" comes out unchanged. Line breaks are not
  // escaped, so one message can fill two console lines, and an empty category leaves "Sonarelle."
  // with its dot.
  const Case cases[] = {
      {"AudioConverter", "Resampling", " [WARN] [Sonarelle.AudioConverter] Resampling\n"},
      {"", "no category", " [WARN] [Sonarelle.] no category\n"},
      {"Split", "two\nlines", " [WARN] [Sonarelle.Split] two\nlines\n"},
      {"Format", "100% %s %@", " [WARN] [Sonarelle.Format] 100% %s %@\n"},
      {"Empty", "", " [WARN] [Sonarelle.Empty] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    // The subsystem never appears on the console.
    const AppLogger logger("com.other.subsystem", c.category);
    StreamCapture standardError(STDERR_FILENO);
    logger.warning(c.message);
    const std::string console = standardError.take();
    EXPECT_EQ(afterTimeStamp(console), c.rest) << console;
  }
}

TEST_F(AppLoggerTests, ConsoleTimeIsInTheCurrentTimeZone) {
  const char* previous = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  // Half an hour off UTC, so a UTC stamp differs in the minutes as well.
  setenv("TZ", "Asia/Kolkata", 1);
  // localtime_r is not required to notice a changed TZ by itself; tzset makes the new zone take
  // effect.
  tzset();

  auto localMinute = [] {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &parts);
    return std::string(text);
  };
  // The minute is taken before and after the call, as the clock may pass into the next minute in
  // between; either value is accepted.
  const std::string before = localMinute();
  StreamCapture standardError(STDERR_FILENO);
  AppLogger("Clock").error("tick");
  const std::string console = standardError.take();
  const std::string after = localMinute();

  // The stamp's hours and minutes are characters 1 to 5, after one opening character, so at least
  // six are needed.
  ASSERT_GE(console.size(), 6u);
  const std::string stamped = console.substr(1, 5);
  EXPECT_TRUE(stamped == before || stamped == after) << console << " at " << before;

  // An unset variable is removed again, not set to an empty string, which is a different state.
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A warning is recorded with the error type, so switching that type off drops the record. The
// console line does not depend on it.
TEST_F(AppLoggerTests, DisabledRecordTypeStillMirrorsToTheConsole) {
  capture_.setEnabled(OSLogType::error, false);
  StreamCapture standardError(STDERR_FILENO);
  AppLogger("Disabled").warning("still shown");
  const std::string console = standardError.take();
  EXPECT_TRUE(capture_.records().empty());
  EXPECT_EQ(afterTimeStamp(console), " [WARN] [Sonarelle.Disabled] still shown\n");
}

// Standard output is captured first, in the outer scope, so that the report of the failed write
// lands in it. The failure costs just the console line: the system record is still made and
// mirroring stays on.
TEST_F(AppLoggerTests, FailedConsoleWriteIsReportedOnStandardOutput) {
  StreamCapture standardOutput(STDOUT_FILENO);
  {
    StreamCapture brokenError(STDERR_FILENO, /*failWrites=*/true);
    AppLogger("Broken").fault("lost line");
  }
  EXPECT_EQ(standardOutput.take(), "Failed to write to stderr: Bad file descriptor\n");
  EXPECT_EQ(capture_.records().size(), 1u);
  EXPECT_TRUE(AppLogger::mirrorsToConsole());
}

TEST_F(AppLoggerTests, LoggerKeepsTheSubsystemItWasMadeWith) {
  EXPECT_EQ(AppLogger::defaultSubsystem(), "com.kestrelvane");
  const AppLogger before("Before");
  AppLogger::setDefaultSubsystem("com.example.run");
  const AppLogger after("After");
  const AppLogger explicitSubsystem("com.example.explicit", "Explicit");
  // Put back by hand because the fixture's reset does not cover the default subsystem. The
  // messages below are sent after this, so the expected records show the value each logger took
  // when it was made.
  AppLogger::setDefaultSubsystem("com.kestrelvane");

  before.info("one");
  after.info("two");
  explicitSubsystem.info("three");
  const std::vector<LogRecord> expected = {
      {"com.kestrelvane", "Before", OSLogType::info, "one"},
      {"com.example.run", "After", OSLogType::info, "two"},
      {"com.example.explicit", "Explicit", OSLogType::info, "three"},
  };
  EXPECT_EQ(capture_.records(), expected);
  EXPECT_EQ(after.osLogger().subsystem(), "com.example.run");
}

// Raw values 0 to 5 convert both ways, and the neighbours -1 and 6 give no level. It needs no
// fixture because it changes no shared setting.
TEST(AppLoggerLevelTests, LevelsComeFromRawValuesZeroToFive) {
  for (int raw = 0; raw <= 5; ++raw) {
    SCOPED_TRACE(raw);
    const std::optional<Level> level = AppLogger::levelFromRawValue(raw);
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(static_cast<int>(*level), raw);
  }
  EXPECT_EQ(AppLogger::levelFromRawValue(-1), std::nullopt);
  EXPECT_EQ(AppLogger::levelFromRawValue(6), std::nullopt);
  // The minimum-level check rests on levels comparing in order of severity.
  EXPECT_LT(Level::notice, Level::warning);
  EXPECT_EQ(AppLogger::Configuration{}, (AppLogger::Configuration{Level::debug, true}));
}

}  // namespace
