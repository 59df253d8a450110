// The README's main job as a test: the built diarizer on the demo conversation with the demo
// models finds both voices, and its turns match the truth written beside the recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "DiarizerDemoConversation.h"
#include "DiarizerDemoModels.h"
#include "DiarizerDemoReport.h"
#include "Foundation/Data.h"
#include "Foundation/JSONCoding.h"
#include "ScenarioTestSupport/Program.h"
#include "TemporaryDirectory.h"

namespace {

// The build supplies the program's path through this macro.
const std::string kDiarizer = SABLEWICK_DIARIZER;

TEST(DiarizerDemoRunTests, FindsBothVoicesWithinHalfASecondOfEveryTurn) {
  // The shell returns nonzero when the command is not on the PATH, which skips the test instead of
  // failing it.
  if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "espeak-ng is not installed";
  }
  platform::testing::TemporaryDirectory directory;
  sablewick::demo::writeDiarizerDemoModels(directory / "models");
  const auto turns = sablewick::demo::writeDiarizerDemoConversation(directory.path());

  const auto result = platform::testing::runProgram(
      kDiarizer, {"diarize", "--input", (directory / "conversation.wav").string(), "--output",
                  (directory / "segments.json").string(), "--models", (directory / "models").string()});
  // Without a successful run there may be no segments.json to decode below, so stop here and show
  // what the program printed.
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  const auto output = sablewick::DiarizerOutput::decode(platform::JSONObjectDecoder::parse(
      platform::Data::contentsOf(directory / "segments.json").view()));
  EXPECT_EQ(result.standardOutput,
            "{\"status\":\"ok\",\"segments\":" + std::to_string(output.segments.size()) + "}\n");

  // Only the number of distinct ids matters, not which voice got which id.
  std::set<std::string> clusters;
  for (const auto& row : output.segments) clusters.insert(row.clusterId);
  EXPECT_EQ(clusters.size(), 2u) << sablewick::demo::demoReport(output, turns);
  EXPECT_LT(sablewick::demo::demoErrorRate(output, turns), 0.10)
      << sablewick::demo::demoReport(output, turns);

  // Every true boundary has a row boundary within 0.5 s.
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.speaker + " at " + std::to_string(turn.start));
    // Start and end are matched separately, so a turn split over two rows can still pass. For a
    // turn starting at 3.2 s, rows at 3000 and 3900 ms give errors of 0.2 and 0.7, and 0.2 is
    // kept. With no rows both stay infinite and fail.
    double startError = INFINITY, endError = INFINITY;
    for (const auto& row : output.segments) {
      startError = std::min(startError, std::fabs(row.startMs / 1000.0 - turn.start));
      endError = std::min(endError, std::fabs(row.endMs / 1000.0 - turn.end));
    }
    EXPECT_LE(startError, 0.5);
    EXPECT_LE(endError, 0.5);
  }
}

}  // namespace
