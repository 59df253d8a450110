#include "Diarizer/DiarizationDER.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using sonarelle::DERResult;
using sonarelle::DERSpeakerSegment;
using sonarelle::DiarizationDER::compute;
using Mapping = std::map<std::string, std::string>;

constexpr double kStep = 0.5;

struct Expected {
  double der, confusion, falseAlarm, miss, totalRefSpeech;
  Mapping mapping;
};

void expectResult(const DERResult& result, const Expected& expected) {
  EXPECT_DOUBLE_EQ(result.der, expected.der);
  EXPECT_DOUBLE_EQ(result.confusion, expected.confusion);
  EXPECT_DOUBLE_EQ(result.falseAlarm, expected.falseAlarm);
  EXPECT_DOUBLE_EQ(result.miss, expected.miss);
  EXPECT_DOUBLE_EQ(result.totalRefSpeech, expected.totalRefSpeech);
  EXPECT_EQ(result.mapping, expected.mapping);
}

TEST(DiarizationDERTests, ScoresTheWorkedExamplesOnHalfSecondFrames) {
  const std::vector<DERSpeakerSegment> twoTurns = {{"A", 0, 2}, {"B", 2, 4}};
  struct Case {
    const char* name;
    std::vector<DERSpeakerSegment> ref;
    std::vector<DERSpeakerSegment> hyp;
    double collar;
    Expected expected;
  };
  const Case cases[] = {
      {"perfect match", twoTurns, {{"x", 0, 2}, {"y", 2, 4}}, 0,
       {0, 0, 0, 0, 4, {{"x", "A"}, {"y", "B"}}}},
      // Both overlaps are 4 frames; the solver takes the lower column, so x → A.
      {"one speaker for two", twoTurns, {{"x", 0, 4}}, 0, {0.5, 2, 0, 0, 4, {{"x", "A"}}}},
      // Boundaries 0, 2, 2 and 4 s exclude frames 0, 3–4 and 7–8; 5 and 6 stay confused.
      {"one speaker for two, collar 1", twoTurns, {{"x", 0, 4}}, 1.0,
       {0.5, 1, 0, 0, 2, {{"x", "A"}}}},
      {"empty reference", {}, {{"x", 1, 3}}, 0, {0, 0, 2, 0, 0, {}}},
      {"empty hypothesis", twoTurns, {}, 0, {1, 0, 0, 4, 4, {}}},
      {"both empty", {}, {}, 0, {0, 0, 0, 0, 0, {}}},
      {"overlapping reference", {{"A", 0, 2}, {"B", 0, 2}}, {{"x", 0, 2}}, 0,
       {0.5, 0, 0, 2, 4, {{"x", "A"}}}},
      // y overlaps nobody: the solver pairs it with B's column, but it stays unmatched and its
      // frames are false alarms.
      {"hypothesis without overlap", {{"A", 0, 2}, {"B", 4, 5}}, {{"x", 0, 2}, {"y", 2, 3}}, 0,
       {2.0 / 3, 0, 1, 1, 3, {{"x", "A"}}}},
      // Exact halves round down: 0.25 s is frame 0, 0.75 s frame 1.
      {"half frames round down", {{"A", 0.25, 0.75}}, {{"x", 0.25, 0.75}}, 0,
       {0, 0, 0, 0, 0.5, {{"x", "A"}}}},
      // An empty segment adds its label and end time, but no activity.
      {"empty segments", {{"A", 0, 1}, {"B", 3, 3}}, {{"x", 0, 1}, {"z", 2, 1}}, 0,
       {0, 0, 0, 0, 1, {{"x", "A"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectResult(compute(c.ref, c.hyp, kStep, c.collar), c.expected);
  }
}

TEST(DiarizationDERTests, ConfusionCountsOnlyFramesWhereTheMappedSpeakerIsSilent) {
  // x covers A's turn and half of B's: it maps to A, and B's frames under x are confusion while
  // the rest of B's turn is missed.
  const DERResult result =
      compute({{"A", 0, 2}, {"B", 2, 4}}, {{"x", 0, 3}, {"y", 3, 4}}, kStep, 0);
  EXPECT_EQ(result.mapping, (Mapping{{"x", "A"}, {"y", "B"}}));
  EXPECT_DOUBLE_EQ(result.confusion, 1.0);
  EXPECT_DOUBLE_EQ(result.miss, 0.0);
  EXPECT_DOUBLE_EQ(result.der, 0.25);
}

}  // namespace
