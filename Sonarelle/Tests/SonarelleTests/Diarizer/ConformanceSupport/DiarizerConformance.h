// DiarizerConformance checks what every streaming diarizer owes its callers, through the
// Diarizer protocol alone, so each conformer's tests run the same checks:
//
//   - streaming the audio in pieces of any size gives the finalized timeline of one piece and of
//     processComplete (to rounding in the last frames);
//   - reset() after any step, then the whole stream, gives the timeline of a fresh diarizer;
//   - finalizeSession() after any step gives the timeline of processComplete over the audio
//     sent so far.
//
// Use: give a factory that returns a fresh, loaded conformer (every check builds several) and
// audio at the conformer's targetSampleRate in which the model finds speech, then
//
//   sonarelle::testing::expectDiarizerConformance(makeDiarizer, audio);
//
// or call one check and assert on its result:
//
//   EXPECT_TRUE(sonarelle::testing::streamingMatchesWholeRecording(makeDiarizer, audio, options));
//
// A failure names the run and the first difference. Runs take as long as the conformer needs
// for the audio times the number of runs (the piece sizes, plus one per step), so keep the audio
// to a few seconds.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Diarizer/DiarizerTimeline/Diarizer.h"

namespace sonarelle::testing {

using DiarizerFactory = std::function<std::shared_ptr<Diarizer>()>;

struct DiarizerConformanceOptions {
  // Piece sizes (samples) of the streamed runs; each size is one run.
  std::vector<std::size_t> pieceSizes = {1, 7, 159, 160, 161, 4095};
  // Runs with random piece sizes between 1 and maxRandomPiece, from `seed`.
  int randomRuns = 2;
  std::size_t maxRandomPiece = 6000;
  unsigned seed = 20240611;
  // Piece size of the step-by-step runs of the reset and finalize checks.
  std::size_t stepPieceSize = 4095;
  // Largest difference of one probability, and of one in the last trailingFrames frames, where
  // the end padding of a stream and of a whole recording round differently.
  float tolerance = 1e-4f;
  float trailingTolerance = 5e-2f;
  std::int64_t trailingFrames = 2;
  // Frames a segment edge may move between two runs.
  std::int64_t segmentEdgeSlack = 0;
};

// What the checks compare of a timeline.
struct TimelineRecord {
  struct Segment {
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
  };
  std::int64_t finalizedFrames = 0;
  std::vector<float> finalizedPredictions;
  std::vector<float> tentativePredictions;
  std::map<std::int64_t, std::vector<Segment>> finalizedSegments;  // by slot
  std::map<std::int64_t, std::vector<Segment>> tentativeSegments;
  std::map<std::int64_t, std::optional<std::string>> names;
};

TimelineRecord recordOf(const DiarizerTimeline& timeline);

// compareTimelines is success when `actual` matches `expected` within the options' tolerances:
// the same finalized frame count, probabilities and segments per slot, and the same speakers
// and names.
::testing::AssertionResult compareTimelines(const TimelineRecord& expected,
                                            const TimelineRecord& actual,
                                            const DiarizerConformanceOptions& options);

::testing::AssertionResult streamingMatchesWholeRecording(
    const DiarizerFactory& makeDiarizer, std::span<const float> audio,
    const DiarizerConformanceOptions& options = {});
::testing::AssertionResult resetAfterAnyStepMatchesFreshDiarizer(
    const DiarizerFactory& makeDiarizer, std::span<const float> audio,
    const DiarizerConformanceOptions& options = {});
::testing::AssertionResult finalizeAfterAnyStepMatchesProcessComplete(
    const DiarizerFactory& makeDiarizer, std::span<const float> audio,
    const DiarizerConformanceOptions& options = {});

// Runs the three checks as EXPECT_TRUE.
void expectDiarizerConformance(const DiarizerFactory& makeDiarizer, std::span<const float> audio,
                               const DiarizerConformanceOptions& options = {});

}  // namespace sonarelle::testing
