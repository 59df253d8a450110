#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Diarizer/DiarizerTimeline/DiarizerTimeline.h"

namespace sonarelle {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Expected {
  std::int64_t slot;
  std::int64_t start;
  std::int64_t end;
  float activity;
};

struct Block {
  std::vector<float> finalized;
  std::vector<float> tentative;
};

struct Case {
  std::string name;
  DiarizerTimelineConfig config;
  std::vector<Block> blocks;
  // The update of the last block.
  std::vector<Expected> finalized;
  std::vector<Expected> tentative;
};

DiarizerTimelineConfig withFrames(std::int64_t onsetPad, std::int64_t offsetPad,
                                  std::int64_t minOn, std::int64_t minOff,
                                  std::int64_t numSpeakers = 1,
                                  DiarizerActivityType activity = DiarizerActivityType::sigmoids) {
  return DiarizerTimelineConfig(numSpeakers, 0.08f, 0.5f, 0.5f, onsetPad, offsetPad, minOn,
                                minOff, activity);
}

std::vector<float> framesAt(std::size_t count, std::initializer_list<std::size_t> active) {
  std::vector<float> values(count, 0.1f);
  for (std::size_t frame : active) values[frame] = 0.9f;
  return values;
}

void expectSegments(const std::vector<DiarizerSegment>& actual,
                    const std::vector<Expected>& expected, bool finalized) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].speakerIndex, expected[i].slot);
    EXPECT_EQ(actual[i].startFrame, expected[i].start);
    EXPECT_EQ(actual[i].endFrame, expected[i].end);
    EXPECT_NEAR(actual[i].activity, expected[i].activity, 1e-6f);
    EXPECT_EQ(actual[i].isFinalized, finalized);
  }
}

TEST(TimelineSegmentDetectorTests, WorkedExamples) {
  const float logit09 = std::log(0.9f / (1.0f - 0.9f));
  const std::vector<Case> cases = {
      {"one run", withFrames(0, 0, 0, 0), {{{0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, {}}},
       {{0, 1, 3, 0.9f}}, {}},
      {"thresholds at equality", withFrames(0, 0, 0, 0), {{{0.5f, 0.9f, 0.5f, 0.49f, 0.1f}, {}}},
       {{0, 1, 3, 0.7f}}, {}},
      {"NaN neither opens nor continues a run", withFrames(0, 0, 0, 0),
       {{{kNaN, 0.9f, kNaN, 0.9f, 0.1f}, {}}}, {{0, 1, 2, 0.9f}, {0, 3, 4, 0.9f}}, {}},
      {"minFramesOff bridges a short gap", withFrames(0, 0, 0, 2),
       {{{0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}}}, {{0, 0, 3, 0.9f}}, {}},
      {"a gap of exactly minFramesOff is bridged", withFrames(0, 0, 0, 2),
       {{framesAt(8, {0, 3}), {}}}, {{0, 0, 4, 0.9f}}, {}},
      {"a gap one frame wider is not", withFrames(0, 0, 0, 2), {{framesAt(9, {0, 4}), {}}},
       {{0, 0, 1, 0.9f}, {0, 4, 5, 0.9f}}, {}},
      {"without minFramesOff the runs stay apart", withFrames(0, 0, 0, 0),
       {{{0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {}}}, {{0, 0, 1, 0.9f}, {0, 2, 3, 0.9f}}, {}},
      {"dropped run restores the waiting segment it extended", withFrames(0, 0, 2, 2),
       {{{0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}}, {{0, 0, 2, 0.9f}}, {}},
      {"minFramesOn drops a short run", withFrames(0, 0, 2, 0), {{{0.9f, 0.1f, 0.1f, 0.1f}, {}}},
       {}, {}},
      {"onset pad starts before frame 0", withFrames(2, 0, 0, 0),
       {{{0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}}, {{0, -2, 1, 0.9f}}, {}},
      {"offset pad ends after the first inactive frame", withFrames(0, 2, 0, 0),
       {{framesAt(8, {1}), {}}}, {{0, 1, 4, 0.9f}}, {}},
      {"segment at the horizon keeps waiting", withFrames(0, 0, 0, 3),
       {{{0.9f, 0.1f, 0.1f, 0.1f}, {}}}, {}, {{0, 0, 1, 0.9f}}},
      {"next block moves the horizon past it", withFrames(0, 0, 0, 3),
       {{{0.9f, 0.1f, 0.1f, 0.1f}, {}}, {{0.1f}, {}}}, {{0, 0, 1, 0.9f}}, {}},
      {"open run gives a trailing tentative segment", withFrames(0, 0, 0, 0),
       {{{0.1f, 0.9f}, {0.9f, 0.9f}}}, {}, {{0, 1, 4, 0.9f}}},
      {"trailing tentative segment is replaced", withFrames(0, 0, 0, 0),
       {{{0.1f, 0.9f}, {0.9f, 0.9f}}, {{0.9f, 0.1f}, {}}}, {{0, 1, 3, 0.9f}}, {}},
      {"trailing run too short for minFramesOn", withFrames(0, 0, 3, 0), {{{}, {0.9f}}}, {}, {}},
      {"trailing run extending a waiting segment", withFrames(0, 0, 2, 2),
       {{{0.9f, 0.9f, 0.1f}, {0.9f}}}, {}, {{0, 0, 2, 0.9f}}},
      {"pad and gap join two runs", withFrames(5, 0, 0, 3), {{framesAt(24, {10, 11, 13, 14}), {}}},
       {{0, 5, 15, 0.9f}}, {}},
      {"pad and gap, segment before the horizon", withFrames(5, 0, 0, 3),
       {{framesAt(21, {10, 11, 13, 14}), {}}}, {}, {{0, 5, 15, 0.9f}}},
      {"logit activity, raw thresholds", withFrames(0, 0, 0, 0, 1, DiarizerActivityType::logits),
       {{{0.9f, 0.9f, 0.1f}, {}}}, {{0, 0, 2, logit09}}, {}},
      // Frames (slot 0, slot 1): (0.9, 0.1) (0.9, 0.9) (0.1, 0.9) (0.1, 0.1).
      {"slots are read frame-major and emitted in slot order", withFrames(0, 0, 0, 0, 2),
       {{{0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f}, {}}},
       {{0, 0, 2, 0.9f}, {1, 1, 3, 0.9f}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiarizerTimeline timeline(c.config);
    std::vector<DiarizerSegment> allFinalized;
    std::optional<DiarizerTimelineUpdate> update;
    for (const Block& block : c.blocks) {
      update = timeline.addPredictions(block.finalized, block.tentative);
      allFinalized.insert(allFinalized.end(), update->finalizedSegments.begin(),
                          update->finalizedSegments.end());
    }
    expectSegments(update->finalizedSegments, c.finalized, true);
    expectSegments(update->tentativeSegments, c.tentative, false);

    // The tracks hold every finalized segment so far and exactly the last tentative set.
    std::vector<DiarizerSegment> trackFinalized;
    std::vector<DiarizerSegment> trackTentative;
    for (const auto& [slot, track] : timeline.speakers()) {
      EXPECT_EQ(track->index(), slot);
      EXPECT_FALSE(track->name().has_value());
      for (const DiarizerSegment& s : track->finalizedSegments()) trackFinalized.push_back(s);
      for (const DiarizerSegment& s : track->tentativeSegments()) trackTentative.push_back(s);
    }
    EXPECT_EQ(trackFinalized, allFinalized);
    EXPECT_EQ(trackTentative, update->tentativeSegments);
  }
}

}  // namespace
}  // namespace sonarelle
