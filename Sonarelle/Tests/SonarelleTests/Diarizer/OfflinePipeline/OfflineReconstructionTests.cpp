/*
 * Checks how per-frame speaker weights and a window-to-cluster table become speaker turns. Each
 * test paints weights into a grid of frames by local speakers, wraps it as a segmentation output,
 * and passes it with cluster indices and centroids to the reconstruction. Results are judged by
 * the turns returned or by the messages logged on the way. In the cluster table a row stands for a
 * window and a column for a local speaker, and -2 marks a local speaker without a cluster. The
 * last test skips the segmentation and feeds finished segments to the speaker database.
 */
#include "Diarizer/Offline/Utils/OfflineReconstruction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "Logging/LogCapture.h"

namespace {

using platform::LogCapture;
using platform::OSLogType;
using sonarelle::OfflineDiarizerConfig;
using sonarelle::OfflineReconstruction;
using sonarelle::SegmentationOutput;
using sonarelle::TimedSpeakerSegment;
using Timeline = std::vector<std::vector<float>>;  // [frame][local speaker]

// Speaker ids count from one while clusters count from zero, so cluster 3 is expected as "S4".
// Times are in seconds, and the end is where the last frame stops: frames 0–2 of 0.5 s end at 1.5.
struct Turn {
  std::string speakerId;
  float start;
  float end;
};

// One window starting at 0 whose frames are the given rows.
SegmentationOutput oneWindow(const Timeline& rows, double frameDuration) {
  // The rows must be three wide to agree with numSpeakers, as silence() makes them. The log
  // probabilities are all zero, so whatever differs between tests comes from the weights.
  SegmentationOutput output;
  output.speakerWeights = sonarelle::WindowMatrices::fromNested({rows});
  output.logProbs =
      sonarelle::WindowMatrices::fromNested({Timeline(rows.size(), std::vector<float>(7, 0.0f))});
  output.numChunks = 1;
  output.numFrames = static_cast<int>(rows.size());
  output.numSpeakers = 3;
  output.chunkOffsets = {0.0};
  output.frameDuration = frameDuration;
  return output;
}

// Rows in which local speaker `speaker` has `weight` over frames [from, to).
void paint(Timeline& rows, int speaker, int from, int to, float weight = 1.0f) {
  // Painting overwrites instead of adding, and there is no bounds check, so `to` may be at most
  // the number of rows.
  for (int frame = from; frame < to; ++frame) rows[frame][speaker] = weight;
}

Timeline silence(int frames) { return Timeline(frames, std::vector<float>(3, 0.0f)); }

// A configuration without length filter or merging, so segments show the frame runs.
OfflineDiarizerConfig unfiltered() {
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  // Many tests use runs of half a second to two seconds; the default minimum length would drop
  // some of them and hide the frame logic.
  config.embedding.minSegmentDurationSeconds = 0;
  config.postProcessing.minGapDurationSeconds = 0;
  return config;
}

// Unit vectors along different axes, so two different centroids have cosine 0 and a match is
// unambiguous. This holds for up to four; a fifth would equal the first.
std::vector<std::vector<double>> centroids(int count) {
  std::vector<std::vector<double>> result;
  for (int k = 0; k < count; ++k) {
    std::vector<double> centroid(4, 0.0);
    centroid[k % 4] = 1.0;
    result.push_back(centroid);
  }
  return result;
}

// Compares position by position, so the order of the segments is part of the expectation.
void expectTurns(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Turn>& turns) {
  ASSERT_EQ(segments.size(), turns.size());
  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].speakerId, turns[i].speakerId);
    EXPECT_NEAR(segments[i].startTimeSeconds, turns[i].start, 1e-5);
    EXPECT_NEAR(segments[i].endTimeSeconds, turns[i].end, 1e-5);
  }
}

// The category has to equal the logger name used in build(), otherwise the list comes back empty.
std::vector<std::string> messagesOf(const LogCapture& capture, OSLogType type) {
  std::vector<std::string> messages;
  for (const auto& record : capture.records()) {
    if (record.category == "OfflineReconstruction" && record.type == type) {
      messages.push_back(record.message);
    }
  }
  return messages;
}

class OfflineReconstructionTests : public ::testing::Test {
 protected:
  void SetUp() override { sonarelle::AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  // Makes a fresh reconstruction per call, so consecutive builds in a test share nothing but the
  // captured log.
  std::vector<TimedSpeakerSegment> build(const OfflineDiarizerConfig& config,
                                         const SegmentationOutput& segmentation,
                                         const std::vector<std::vector<int>>& clusters,
                                         const std::vector<std::vector<double>>& centres,
                                         const OfflineReconstruction::SpanEmbedder& embedder = {}) {
    OfflineReconstruction reconstruction(config, sonarelle::AppLogger("OfflineReconstruction"));
    return reconstruction.buildSegments(segmentation, clusters, centres, embedder);
  }

  // Records pile up over all builds of a test, so a test that checks messages after several builds
  // may need to clear it in between.
  LogCapture capture_;
};

TEST_F(OfflineReconstructionTests, OneSpeakerOverOneWindowIsOneTurnWithItsCentroid) {
  Timeline rows = silence(3);
  paint(rows, 0, 0, 3);
  const auto centres = centroids(1);
  const auto segments = build(unfiltered(), oneWindow(rows, 0.5), {{0, -2, -2}}, centres);
  expectTurns(segments, {{"S1", 0.0f, 1.5f}});
  EXPECT_EQ(segments[0].embedding, std::vector<float>({1, 0, 0, 0}));
  EXPECT_FLOAT_EQ(segments[0].qualityScore, 1.0f);
}

TEST_F(OfflineReconstructionTests, OverlappingWindowsAverageTheirSpeakerCountsHalfToEven) {
  // Window 0 covers frames 0–3, window 1 (offset 2 frames) frames 2–5. On frame 2 both count one
  // speaker; on frame 3 they count 1 and 2 (mean 1.5 → 2); on frame 4 only window 1 counts 2;
  // frame 5 holds 0.5 (→ 0).
  SegmentationOutput output;
  Timeline first = silence(4);
  paint(first, 0, 0, 4);
  Timeline second = silence(4);
  paint(second, 0, 0, 3);
  paint(second, 1, 1, 3);
  paint(second, 2, 3, 4, 0.5f);
  output.speakerWeights = sonarelle::WindowMatrices::fromNested({first, second});
  output.numChunks = 2;
  output.numFrames = 4;
  output.numSpeakers = 3;
  // 1.0 s at 0.5 s per frame puts the second window two frames later, so the two windows span six
  // frames.
  output.chunkOffsets = {0.0, 1.0};
  output.frameDuration = 0.5;
  // The turns are ignored here; the logged histogram alone shows the rounded counts. Rounding
  // halves up would turn frame 5 into 1 and give 1:4 with no zero entry.
  build(unfiltered(), output, {{0, -2, -2}, {0, 1, 2}}, centroids(3));
  EXPECT_EQ(messagesOf(capture_, OSLogType::debug),
            std::vector<std::string>({"Speaker-count histogram 0:1, 1:3, 2:2"}));
}

TEST_F(OfflineReconstructionTests, FramesWithTooFewVotesTakeTheLowestClustersWithoutVotes) {
  // Two speakers counted, only cluster 3 votes (local speaker 1 has no cluster): clusters 3 and 0.
  Timeline rows = silence(4);
  paint(rows, 0, 0, 4);
  paint(rows, 1, 0, 4);
  // Clusters 0, 1 and 2 all have zero votes, so the second place goes to the lowest index, 0. Both
  // turns start together and S1 is expected first.
  const auto segments = build(unfiltered(), oneWindow(rows, 0.5), {{3, -2, -2}}, centroids(4));
  expectTurns(segments, {{"S1", 0.0f, 2.0f}, {"S4", 0.0f, 2.0f}});
  EXPECT_FLOAT_EQ(segments[0].qualityScore, 0.0f);  // the tie-break cluster has no activation
  EXPECT_FLOAT_EQ(segments[1].qualityScore, 1.0f);
}

TEST_F(OfflineReconstructionTests, ZeroVoteRunsKeepTheTieBreakOrTakeTheReembeddedCluster) {
  // Frames 0–3 counted by a local speaker without cluster: no cluster votes anywhere.
  Timeline rows = silence(6);
  paint(rows, 0, 0, 4);
  paint(rows, 1, 4, 6);
  const std::vector<std::vector<int>> clusters = {{-2, 1, -2}};
  const auto centres = centroids(2);

  expectTurns(build(unfiltered(), oneWindow(rows, 0.25), clusters, centres),
              {{"S1", 0.0f, 1.0f}, {"S2", 1.0f, 1.5f}});

  // With re-embedding on, the zero-vote span is embedded and given to the closest centroid. The
  // vector (0.2, 0.9, 0, 0) has length 0.922, so its cosines are 0.217 and 0.976 and S2 wins; the
  // span then joins the S2 run behind it into one turn.
  OfflineDiarizerConfig config = unfiltered();
  config.zeroVoteReembed.enabled = true;
  std::vector<std::pair<double, double>> spans;
  auto embedder = [&](double start, double end) -> std::optional<std::vector<float>> {
    spans.emplace_back(start, end);
    return std::vector<float>({0.2f, 0.9f, 0.0f, 0.0f});
  };
  expectTurns(build(config, oneWindow(rows, 0.25), clusters, centres, embedder),
              {{"S2", 0.0f, 1.5f}});
  // One call is expected: frames 4 and 5 have a vote and are not embedded again.
  EXPECT_EQ(spans, (std::vector<std::pair<double, double>>{{0.0, 1.0}}));
  EXPECT_EQ(messagesOf(capture_, OSLogType::info),
            std::vector<std::string>(
                {"Zero-vote re-embed [0.00s\u20131.00s]: assigned S2 (cosines [0.217, 0.976])"}));

  capture_.clear();
  auto failing = [](double, double) -> std::optional<std::vector<float>> { return std::nullopt; };
  expectTurns(build(config, oneWindow(rows, 0.25), clusters, centres, failing),
              {{"S1", 0.0f, 1.0f}, {"S2", 1.0f, 1.5f}});
  EXPECT_EQ(messagesOf(capture_, OSLogType::error),
            std::vector<std::string>({"Zero-vote re-embed [0.00s\u20131.00s]: embedding failed; "
                                      "keeping tie-break assignment"}));
}

TEST_F(OfflineReconstructionTests, TurnsOfOneSpeakerMergeAcrossGapsUpToTheThreshold) {
  // 0.05 s frames: S1 over [0, 2] at activity 0.6, then [2.05, 4] at 1.0 (community gap 0.1 s),
  // or [2.2, 4] when two more frames are silent.
  struct Case {
    // One silent 0.05 s frame is under the 0.1 s limit and merges; four make 0.2 s and keep the
    // turns apart.
    int gapFrames;
    std::vector<Turn> turns;
  };
  const std::vector<Case> cases = {
      {1, {{"S1", 0.0f, 4.0f}}},
      {4, {{"S1", 0.0f, 2.0f}, {"S1", 2.2f, 4.0f}}},
  };
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gapFrames);
    Timeline rows = silence(80);
    paint(rows, 0, 0, 40, 0.6f);
    paint(rows, 0, 40 + c.gapFrames, 80);
    const auto segments = build(config, oneWindow(rows, 0.05), {{0, -2, -2}}, centroids(1));
    expectTurns(segments, c.turns);
    if (c.turns.size() == 1) {
      // The merged quality is weighted by duration: 3.15 / 3.95 is about 0.797, where a plain mean
      // of the two turns would be 0.8.
      EXPECT_NEAR(segments[0].qualityScore, (2 * 0.6 + 1.95 * 1.0) / 3.95, 1e-5);
    }
  }
}

TEST_F(OfflineReconstructionTests, ShortTurnsAreDroppedAfterMerging) {
  // With the community settings turns below 1.0 s go: S2's 0.9 s turn is dropped, S1's 1.0 s kept.
  Timeline rows = silence(40);
  // Ten frames of 0.1 s hit the minimum exactly, which shows that the limit itself is kept.
  paint(rows, 0, 0, 10);
  paint(rows, 1, 20, 29);
  expectTurns(build(OfflineDiarizerConfig::default_(), oneWindow(rows, 0.1), {{0, 1, -2}},
                    centroids(2)),
              {{"S1", 0.0f, 1.0f}});
}

TEST_F(OfflineReconstructionTests, ExclusiveSegmentsCutOverlapsAndDropShortRemainders) {
  struct Case {
    int secondEndFrame;  // 0.5 s frames; S2 starts at frame 8 (4 s)
    std::vector<Turn> turns;
    // Read just when two segments remain. S2 keeps 3 of its 4 s after the cut, hence 0.75.
    float secondQuality;
  };
  const std::vector<Case> cases = {
      {16, {{"S1", 0.0f, 5.0f}, {"S2", 5.0f, 8.0f}}, 0.75f},
      {11, {{"S1", 0.0f, 5.0f}}, 0.0f},
  };
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.postProcessing.exclusiveSegments = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondEndFrame);
    Timeline rows = silence(16);
    paint(rows, 0, 0, 10);
    paint(rows, 1, 8, c.secondEndFrame);
    const auto segments = build(config, oneWindow(rows, 0.5), {{0, 1, -2}}, centroids(2));
    expectTurns(segments, c.turns);
    if (segments.size() == 2) {
      EXPECT_FLOAT_EQ(segments[1].qualityScore, c.secondQuality);
    }
  }
}

// Two speakers are counted on every frame, yet there is a single slot to fill, so one turn
// results. With no centroid to copy, its embedding is empty.
TEST_F(OfflineReconstructionTests, WithoutCentroidsOneUnnamedSlotTakesEveryFrame) {
  Timeline rows = silence(4);
  paint(rows, 0, 0, 4);
  paint(rows, 1, 0, 4);
  const auto segments = build(unfiltered(), oneWindow(rows, 0.5), {{-2, -2, -2}}, {});
  expectTurns(segments, {{"S1", 0.0f, 2.0f}});
  EXPECT_TRUE(segments[0].embedding.empty());
}

TEST_F(OfflineReconstructionTests, DegenerateSegmentationGivesNoTurns) {
  Timeline rows = silence(2);
  paint(rows, 0, 0, 2);
  SegmentationOutput noFrameDuration = oneWindow(rows, 0.0);
  SegmentationOutput infiniteOffset = oneWindow(rows, 0.5);
  infiniteOffset.chunkOffsets = {INFINITY};
  SegmentationOutput noWindows;
  // A zero frame length, an infinite offset and an output without windows must each end in an
  // empty list, even though a cluster row and a centroid are supplied.
  for (const SegmentationOutput& output : {noFrameDuration, infiniteOffset, noWindows}) {
    EXPECT_TRUE(build(unfiltered(), output, {{0, -2, -2}}, centroids(1)).empty());
  }
}

TEST_F(OfflineReconstructionTests, SpeakerDatabaseAveragesEachSpeakersSegments) {
  OfflineReconstruction reconstruction(unfiltered(), sonarelle::AppLogger("OfflineReconstruction"));
  EXPECT_TRUE(reconstruction.buildSpeakerDatabase({}).empty());
  // The two S1 entries last 1 s and 7 s, yet the result is the plain mean (2, 3); weighting by
  // duration would give 2.75 for the first value.
  const std::vector<TimedSpeakerSegment> segments = {
      {"S1", {1, 2}, 0, 1, 1}, {"S2", {5, 5}, 1, 2, 1}, {"S1", {3, 4}, 2, 9, 1}};
  const auto database = reconstruction.buildSpeakerDatabase(segments);
  EXPECT_EQ(database, (std::map<std::string, std::vector<float>>{{"S1", {2, 3}}, {"S2", {5, 5}}}));
}

}  // namespace
