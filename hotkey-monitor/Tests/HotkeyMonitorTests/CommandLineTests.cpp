/*
 * Runs the built program as a child process with unusable and usable command lines and checks
 * status, standard output and standard error together. Neither test supplies a scenario, so the
 * accepted commands meet a machine on which nothing runs, and their results show parsing followed
 * by the fallback for that machine.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/Base64.h"
#include "HotkeyMonitorProcess.h"

namespace {

using platform::Base64::encoded;
using sablewick::testing::runHotkeyMonitor;

// The command word is case-sensitive. "aGVsbG8=" is the Base64 form of "hello", and the rows with
// a comment on their Base64 text spoil that spelling in one way each; the last three rows are
// well-formed Base64 whose decoded bytes are not UTF-8, so decoding alone is not enough to accept
// a text.
TEST(CommandLineTests, RefusesUnusableCommandLinesWithStatusTwo) {
  const std::vector<std::vector<std::string>> rows = {
      {"unknown"},
      {"Monitor"},
      {"monitor", "Fn"},
      {"monitor", "fn", "alt"},
      {"activate"},
      {"paste"},
      {"paste", "com.example.notes"},
      {"paste", "com.example.notes", "aGVsbG8"},         // unpadded
      {"paste", "com.example.notes", "aGVs bG8="},       // white space
      {"paste", "com.example.notes", "aGVsbG8=\n"},      // line break
      {"paste", "com.example.notes", "aGVs*G8="},        // outside the alphabet
      {"paste", "com.example.notes", "aGVs=G8="},        // padding inside
      {"paste", "", encoded(std::string("\xff\xfe"))},   // not UTF-8
      {"paste", "", encoded(std::string("ab\xc3"))},     // a character cut short
      {"paste", "", encoded(std::string("\xed\xa0\x80"))},  // a surrogate
  };
  platform::testing::ScenarioDirectory directory;
  for (const auto& arguments : rows) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    platform::testing::ProgramResult result = runHotkeyMonitor(directory, arguments, "");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "Invalid arguments\n");
  }
}

TEST(CommandLineTests, AcceptsOptionalAndExtraArguments) {
  // An empty text argument is a valid paste, unlike a missing one, and surplus arguments are
  // ignored. Status 1 from text-field-context means that there is no context, not that the command
  // line was refused, so standard error stays empty.
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  };
  // On an empty machine: untrusted, nothing running, nothing frontmost.
  const std::vector<Row> rows = {
      {{"activate", ""}, 0, ""},
      {{"activate", "com.example.notes", "extra"}, 0, ""},
      {{"frontmost-bundle-id", "extra"}, 0, ""},
      {{"paste", "", encoded("hello"), "extra"}, 0, "clipboard-only\n"},
      {{"paste", "com.example.notes", ""}, 0, "clipboard-only\n"},
      {{"text-field-context"}, 1, ""},
      {{"text-field-context", "", "extra"}, 1, ""},
  };
  platform::testing::ScenarioDirectory directory;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.arguments));
    platform::testing::ProgramResult result = runHotkeyMonitor(directory, row.arguments, "");
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.standardOutput, row.output);
    EXPECT_EQ(result.standardError, "");
  }
}

}  // namespace
