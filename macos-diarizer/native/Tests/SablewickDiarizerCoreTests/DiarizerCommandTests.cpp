/*
 * Tests normalize and write on their own, then diarize as a whole with a lambda in place of the
 * offline diarizer. Files live in temporary directories. The pipeline test captures what diarize
 * hands over, so that the configuration, input path and psi vector can be compared afterwards.
 */
#include "SablewickDiarizerCore/DiarizerCommand.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "DiarizerDemoModels.h"
#include "Diarizer/Core/DiarizerTypes.h"
#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "Foundation/Data.h"
#include "Foundation/FileWriting.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/URL.h"
#include "SablewickDiarizerCore/DiarizerFailure.h"
#include "Shared/AppLogger.h"
#include "TemporaryDirectory.h"

namespace {

namespace DiarizerCommand = sablewick::DiarizerCommand;
using sablewick::DiarizerFailure;
using sablewick::DiarizerOutput;
using sablewick::DiarizerSegment;
using sonarelle::TimedSpeakerSegment;

TimedSpeakerSegment turn(const std::string& speaker, float start, float end) {
  return TimedSpeakerSegment(speaker, {}, start, end, 1.0f);
}

unsigned permissionsOf(const std::filesystem::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  // The mask drops the file type bits. After a failed stat the zeroed struct gives 0, which
  // matches neither mode expected below.
  return status.st_mode & 07777;
}

TEST(DiarizerCommandTests, NormalizeSortsRoundsDropsAndNamesByFirstKeptRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    std::vector<TimedSpeakerSegment> segments;
    std::vector<DiarizerSegment> rows;
  };
  // 1.0625 is exact in binary, so the half at 1062.5 ms is a real tie. In the drop row, 1.0 to
  // 1.0004 s rounds to 1000 ms at both ends, and d becomes c1 since a, b and c took no number.
  // 1e16 s would be 1e19 ms, above the 64-bit limit of about 9.22e18, while 2^49 s is about 5.6e17
  // ms and stays.
  const std::vector<Row> rows = {
      {"equal starts: shorter first, equal rows keep their order",
       {turn("x", 1, 3), turn("y", 1, 2), turn("z", 1, 3)},
       {{"c1", 1000, 2000}, {"c2", 1000, 3000}, {"c3", 1000, 3000}}},
      {"halves away from zero", {turn("a", 1.0625f, 2.5f)}, {{"c1", 1063, 2500}}},
      {"a start just below zero rounds to 0", {turn("a", -0.0001f, 0.001f)}, {{"c1", 0, 1}}},
      {"negative start, no length, reversed: dropped, numbering skips them",
       {turn("a", -0.25f, 1), turn("b", 1.0f, 1.0004f), turn("c", 3, 2), turn("d", 4, 5)},
       {{"c1", 4000, 5000}}},
      {"A B A C", {turn("A", 0, 1), turn("C", 3, 4), turn("A", 2, 3), turn("B", 1, 2)},
       {{"c1", 0, 1000}, {"c2", 1000, 2000}, {"c1", 2000, 3000}, {"c3", 3000, 4000}}},
      {"a speaker whose first rows were dropped is numbered at its first kept row",
       {turn("A", -1, 0.5f), turn("B", 0, 1), turn("A", 1, 2)}, {{"c1", 0, 1000}, {"c2", 1000, 2000}}},
      {"times that are no finite 64-bit count are dropped",
       {turn("a", nan, 1), turn("b", 0, nan), turn("c", 0, inf), turn("d", 0, 1e16f),
        turn("e", 0, 562949953421312.0f)},  // 2^49 s still fits in milliseconds
       {{"c1", 0, 562949953421312000}}},
      {"nothing", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DiarizerCommand::normalize(row.segments), row.rows);
  }
}

TEST(DiarizerCommandTests, WriteEncodesCompactlyInMemberOrderWithEscapedSlashes) {
  platform::testing::TemporaryDirectory directory;
  const DiarizerOutput output{{{"c1", 0, 1500}, {"c2", 1500, 4250}}, std::string(DiarizerCommand::modelId)};
  const std::filesystem::path file = directory / "out.json";
  DiarizerCommand::write(output, platform::URL::fileURL(file));

  const std::string text(platform::Data::contentsOf(file).view());
  // Compared as text, because the decoded comparison below would not show member order, spacing or
  // the escaped slash.
  EXPECT_EQ(text,
            R"({"segments":[{"clusterId":"c1","startMs":0,"endMs":1500},)"
            R"({"clusterId":"c2","startMs":1500,"endMs":4250}],)"
            R"("modelId":"sonarelle-ee78635d\/speaker-diarization"})");
  EXPECT_EQ(DiarizerOutput::decode(platform::JSONObjectDecoder::parse(text)), output);

  // The second write goes to the same path with a shorter text, which shows that nothing of the
  // first remains and that no segments encode as an empty array.
  DiarizerCommand::write({{}, "m"}, platform::URL::fileURL(file));
  EXPECT_EQ(platform::Data::contentsOf(file).view(), R"({"segments":[],"modelId":"m"})");
}

TEST(DiarizerCommandTests, WriteReplacesAWiderFileWithAnOwnerOnlyOneAndLeavesNothingBehind) {
  platform::testing::TemporaryDirectory directory;
  const std::filesystem::path file = directory / "out.json";
  platform::writeAtomically(file, "old rows", 0644);
  // Confirms the starting mode, so the 0600 below can only come from write.
  ASSERT_EQ(permissionsOf(file), 0644u);

  DiarizerCommand::write({{{"c1", 0, 1}}, "m"}, platform::URL::fileURL(file));
  EXPECT_EQ(permissionsOf(file), 0600u);
  // A single entry means that the temporary file did not stay beside the output.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(DiarizerCommandTests, WriteIntoAMissingDirectoryFailsWithOutputFailedAndCreatesNothing) {
  platform::testing::TemporaryDirectory directory;
  try {
    DiarizerCommand::write({{}, "m"}, platform::URL::fileURL(directory / "absent" / "out.json"));
    FAIL() << "written";
  } catch (const DiarizerFailure& failure) {
    EXPECT_EQ(failure.kind(), DiarizerFailure::Kind::outputFailed);
  }
  EXPECT_FALSE(std::filesystem::exists(directory / "absent"));
}

TEST(DiarizerCommandTests, DiarizeRunsThePipelineOnTheCommunityPresetsWithTheSpeakerBound) {
  platform::testing::TemporaryDirectory directory;
  sablewick::demo::writeDiarizerDemoModels(directory / "models");
  // diarize needs only a readable regular file here, since the lambda never opens it.
  platform::writeAtomically(directory / "in.wav", "not looked at here");
  // Turned on first, so that finding it off afterwards is the work of diarize.
  sonarelle::AppLogger::setMirrorsToConsole(true);

  // Stays empty if the pipeline is never called, which ASSERT_TRUE catches before the value is
  // read.
  std::optional<sonarelle::OfflineDiarizerConfig> seen;
  std::string seenInput;
  std::vector<double> seenPsi;
  auto pipeline = [&](const platform::URL& input, const sonarelle::OfflineDiarizerConfig& config,
                      const sonarelle::OfflineDiarizerModels& models) {
    seen = config;
    seenInput = input.path();
    seenPsi = models.pldaPsi;
    sonarelle::DiarizationResult result;
    // Returned out of time order: sorting puts S1 first, so it becomes c1 and S2 becomes c2.
    result.segments = {turn("S2", 2, 3), turn("S1", 0, 1.5f)};
    return result;
  };
  const sablewick::DiarizeArguments arguments{(directory / "in.wav").string(),
                                              (directory / "out.json").string(),
                                              (directory / "models").string(), 3};
  const DiarizerOutput output = DiarizerCommand::diarize(arguments, pipeline);

  EXPECT_FALSE(sonarelle::AppLogger::mirrorsToConsole());
  using Config = sonarelle::OfflineDiarizerConfig;
  // Ties the presets named in configuration to the toolkit's default: apart from the speaker bound
  // the two must be equal.
  Config expected = Config::default_();
  expected.clustering.maxSpeakers = 3;
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, expected);
  EXPECT_FALSE(seen->zeroVoteReembed.enabled);
  EXPECT_FALSE(seen->export_.embeddingsPath);
  EXPECT_EQ(seenInput, (directory / "in.wav").string());
  // The demo parameters decode to 128 ones, so this follows the psi vector from the file to the
  // pipeline.
  EXPECT_EQ(seenPsi, std::vector<double>(128, 1.0));
  const DiarizerOutput written{{{"c1", 0, 1500}, {"c2", 2000, 3000}},
                               "sonarelle-ee78635d/speaker-diarization"};
  EXPECT_EQ(output, written);
  EXPECT_EQ(DiarizerOutput::decode(platform::JSONObjectDecoder::parse(
                platform::Data::contentsOf(directory / "out.json").view())),
            written);
}

}  // namespace
