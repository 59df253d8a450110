#include "Shared/LogConsole.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "StreamCapture.h"

namespace {

using sonarelle::AppLogger;
using sonarelle::LogConsole;
using sonarelle::testing::StreamCapture;

TEST(LogConsoleTests, WritesTheConsoleLine) {
  LogConsole console;
  StreamCapture standardError(STDERR_FILENO);
  console.write(AppLogger::Level::notice, "Console", "hello");
  console.write(AppLogger::Level::debug, "", "second");
  const std::string text = standardError.take();
  const std::regex lines(
      R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[NOTICE\] \[Sonarelle\.Console\] hello\n)"
      R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[DEBUG\] \[Sonarelle\.\] second\n)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST(LogConsoleTests, FailedWriteIsReportedOnStandardOutput) {
  LogConsole console;
  StreamCapture standardOutput(STDOUT_FILENO);
  {
    StreamCapture brokenError(STDERR_FILENO, /*failWrites=*/true);
    console.write(AppLogger::Level::error, "Console", "lost");
  }
  EXPECT_EQ(standardOutput.take(),
            "Fatal: Failed to write to standard error. Underlying error: Bad file descriptor\n");
}

}  // namespace
