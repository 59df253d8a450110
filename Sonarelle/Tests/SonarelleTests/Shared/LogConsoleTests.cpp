/*
 * Tests the console writer on its own, without a logger's minimum level or mirroring: notice and
 * debug lines are both written. Its report of a failed write is worded differently from the
 * logger's.
 */
#include "Shared/LogConsole.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "StreamCapture.h"
#include "TimeStamp.h"

namespace {

using sonarelle::AppLogger;
using sonarelle::LogConsole;
using sonarelle::testing::StreamCapture;
using sonarelle::testing::afterTimeStamp;

TEST(LogConsoleTests, WritesTheConsoleLine) {
  LogConsole console;
  StreamCapture standardError(STDERR_FILENO);
  console.write(AppLogger::Level::notice, "Console", "hello");
  console.write(AppLogger::Level::debug, "", "second");
  const std::string text = standardError.take();
  // Without a line break, npos + 1 wraps to 0, so the first comparison fails on an empty string
  // instead of substr throwing.
  const size_t firstEnd = text.find('\n') + 1;
  EXPECT_EQ(afterTimeStamp(text.substr(0, firstEnd)), " [NOTICE] [Sonarelle.Console] hello\n")
      << text;
  EXPECT_EQ(afterTimeStamp(text.substr(firstEnd)), " [DEBUG] [Sonarelle.] second\n") << text;
}

TEST(LogConsoleTests, FailedWriteIsReportedOnStandardOutput) {
  LogConsole console;
  StreamCapture standardOutput(STDOUT_FILENO);
  {
    // The inner scope ends the broken capture before the report is taken.
    StreamCapture brokenError(STDERR_FILENO, /*failWrites=*/true);
    console.write(AppLogger::Level::error, "Console", "lost");
  }
  EXPECT_EQ(standardOutput.take(),
            "Fatal: Failed to write to standard error. Underlying error: Bad file descriptor\n");
}

}  // namespace
