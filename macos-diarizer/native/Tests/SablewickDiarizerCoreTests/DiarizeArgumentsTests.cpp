/*
 * Checks which command lines parse accepts and what it makes of them, with a table of argument
 * lists beside the expected structs, and that a refusal arrives as usageInvalid.
 */
#include "SablewickDiarizerCore/DiarizeArguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SablewickDiarizerCore/DiarizerFailure.h"

namespace {

using sablewick::DiarizeArguments;

// The refused command lines are checked on the built program; these are the accepted ones.
TEST(DiarizeArgumentsTests, ParsesPathsUnchangedAndSpeakerCounts) {
  struct Row {
    std::vector<std::string> arguments;
    DiarizeArguments parsed;
  };
  // " m " keeps its blanks and "~/a" is not expanded, while "+7" and "050" show that a sign and
  // leading zeros are accepted in the count.
  const std::vector<Row> rows = {
      {{"diarize", "--input", "a.wav", "--output", "o.json", "--models", "m"},
       {"a.wav", "o.json", "m", std::nullopt}},
      {{"diarize", "--models", " m ", "--max-speakers", "+7", "--output", "o.json", "--input", "~/a"},
       {"~/a", "o.json", " m ", 7}},
      {{"diarize", "--input", "a", "--output", "o", "--models", "m", "--max-speakers", "050"},
       {"a", "o", "m", 50}},
      {{"diarize", "--input", "a", "--output", "o", "--models", "m", "--max-speakers", "1"},
       {"a", "o", "m", 1}},
      // A value may start with "--": the input path is "--models".
      {{"diarize", "--input", "--models", "--models", "m", "--output", "o"},
       {"--models", "o", "m", std::nullopt}},
  };
  for (const Row& row : rows) {
    // Names the row by the value of its first flag, so a row needs at least three arguments.
    SCOPED_TRACE(row.arguments[2]);
    EXPECT_EQ(DiarizeArguments::parse(row.arguments), row.parsed);
  }
}

TEST(DiarizeArgumentsTests, RefusesWithUsageInvalidOnly) {
  try {
    // --input is the last argument, so no value follows it.
    DiarizeArguments::parse({"diarize", "--input"});
    FAIL() << "parsed";
  } catch (const sablewick::DiarizerFailure& failure) {
    EXPECT_EQ(failure.kind(), sablewick::DiarizerFailure::Kind::usageInvalid);
  }
}

}  // namespace
