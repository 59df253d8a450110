/*
 * Feeds the same audio to freshly made diarizers in different ways and compares the timelines that
 * come out. A run goes through streamed or wholeRecording, both of which end in recordOf, and the
 * resulting records meet in compareTimelines, which reports the first difference it finds. The
 * three checks share these helpers and differ only in what they vary: the piece sizes, the steps
 * before a reset, or the point at which the session is finalized. Runs are wrapped in guarded, so
 * a mismatch or a standard exception comes back as a failure that names the run, and a check stops
 * at its first failing run.
 */
#include "DiarizerConformance.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>
#include <set>
#include <sstream>
#include <utility>

namespace sonarelle::testing {

namespace {

using Segments = std::map<std::int64_t, std::vector<TimelineRecord::Segment>>;

std::map<std::int64_t, std::vector<TimelineRecord::Segment>> segmentsOf(
    const DiarizerTimeline::Speakers& speakers, bool finalized) {
  Segments result;
  for (const auto& [slot, speaker] : speakers) {
    // Indexing creates the entry even for a speaker without segments; compareSegments drops such
    // empty lists again.
    auto& list = result[slot];
    for (const DiarizerSegment& segment :
         finalized ? speaker->finalizedSegments() : speaker->tentativeSegments()) {
      list.push_back({segment.startFrame, segment.endFrame});
    }
  }
  return result;
}

// Each segment brings its own leading space, so callers append the text directly after a word.
std::string describe(const std::vector<TimelineRecord::Segment>& segments) {
  std::ostringstream text;
  for (const auto& segment : segments)
    text << " [" << segment.startFrame << ", " << segment.endFrame << ")";
  return segments.empty() ? " none" : text.str();
}

::testing::AssertionResult compareSegments(const Segments& expected, const Segments& actual,
                                           const char* which, std::int64_t slack) {
  // A slot with an empty list counts the same as an absent slot. Whether the speaker itself exists
  // on both sides is left to the names comparison in compareTimelines.
  const auto nonEmpty = [](const Segments& all) {
    Segments kept;
    for (const auto& [slot, list] : all) {
      if (!list.empty()) kept.emplace(slot, list);
    }
    return kept;
  };
  const Segments a = nonEmpty(expected);
  const Segments b = nonEmpty(actual);
  // The union of both sides' slots, so a slot found on one side only is compared with an empty
  // list and fails.
  std::set<std::int64_t> slots;
  for (const auto& [slot, list] : a) slots.insert(slot);
  for (const auto& [slot, list] : b) slots.insert(slot);
  for (std::int64_t slot : slots) {
    // The conditional yields a temporary copy, which the const reference keeps alive for this loop
    // pass.
    const auto& x = a.contains(slot) ? a.at(slot) : std::vector<TimelineRecord::Segment>{};
    const auto& y = b.contains(slot) ? b.at(slot) : std::vector<TimelineRecord::Segment>{};
    bool same = x.size() == y.size();
    // Segments are paired by position. Testing `same` first skips the loop when the counts differ,
    // so y[i] stays in range. The slack applies to each edge separately: with a slack of 1, [10,
    // 20) matches [11, 19) but not [12, 20).
    for (std::size_t i = 0; same && i < x.size(); ++i) {
      same = std::llabs(x[i].startFrame - y[i].startFrame) <= slack &&
             std::llabs(x[i].endFrame - y[i].endFrame) <= slack;
    }
    if (!same) {
      return ::testing::AssertionFailure()
             << which << " segments of slot " << slot << " differ: expected" << describe(x)
             << ", got" << describe(y);
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult compareValues(const std::vector<float>& expected,
                                         const std::vector<float>& actual, const char* which,
                                         std::int64_t slots,
                                         const DiarizerConformanceOptions& options) {
  // Equal sizes are settled first because the loop below indexes both vectors with the same i.
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure() << which << " predictions hold " << actual.size()
                                         << " values, expected " << expected.size();
  }
  // Values lie frame after frame, one per slot. With 40 values and 4 slots there are 10 frames,
  // and value 33 is frame 8, slot 1; with trailingFrames at 2, frames 8 and 9 get the trailing
  // tolerance. A slot count of 0 would divide by zero, hence the guards.
  const std::int64_t frames = slots > 0 ? static_cast<std::int64_t>(expected.size()) / slots : 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::int64_t frame = slots > 0 ? static_cast<std::int64_t>(i) / slots : 0;
    const float limit =
        frame >= frames - options.trailingFrames ? options.trailingTolerance : options.tolerance;
    const bool bothNaN = std::isnan(expected[i]) && std::isnan(actual[i]);
    // The test is a negated <= rather than a >, because comparisons with NaN are false: a NaN on
    // one side only therefore fails, while NaN on both sides passes.
    if (!bothNaN && !(std::fabs(expected[i] - actual[i]) <= limit)) {
      return ::testing::AssertionFailure()
             << which << " prediction of frame " << frame << ", slot "
             << (slots ? i % static_cast<std::size_t>(slots) : 0) << " is " << actual[i]
             << ", expected " << expected[i] << " (of " << frames << " frames)";
    }
  }
  return ::testing::AssertionSuccess();
}

// The pieces of `audio` in sizes drawn from `sizes` in turn.
std::vector<std::span<const float>> piecesOf(std::span<const float> audio,
                                             const std::vector<std::size_t>& sizes) {
  // The pieces are views into `audio`, so its samples must outlive them. Empty audio gives no
  // pieces.
  std::vector<std::span<const float>> pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; at < audio.size(); ++i) {
    // `sizes` must not be empty, since the index wraps around its length. A size of 0 is raised to
    // 1 so the loop always advances, and the last piece is cut to what is left: 10 samples with
    // {4} give 4, 4 and 2.
    const std::size_t size =
        std::min(std::max<std::size_t>(1, sizes[i % sizes.size()]), audio.size() - at);
    pieces.push_back(audio.subspan(at, size));
    at += size;
  }
  return pieces;
}

// Expects a diarizer that is new or just reset, since earlier audio would end up in the record.
// The timeline is read only after finalizeSession(); with no pieces, that is the only step.
TimelineRecord streamed(Diarizer& diarizer, const std::vector<std::span<const float>>& pieces) {
  for (std::span<const float> piece : pieces) diarizer.process(piece, std::nullopt);
  diarizer.finalizeSession();
  return recordOf(*diarizer.timeline());
}

TimelineRecord wholeRecording(Diarizer& diarizer, std::span<const float> audio) {
  return recordOf(*diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}));
}

// Runs `body`, turning an exception into a failure that names the run.
template <class Body>
::testing::AssertionResult guarded(const std::string& run, Body body) {
  try {
    ::testing::AssertionResult result = body();
    // The inner message is kept behind the run's name. Only exceptions derived from std::exception
    // are caught below; others leave the check.
    if (!result) return ::testing::AssertionFailure() << run << ": " << result.message();
    return result;
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << run << ": threw " << error.what();
  }
}

std::string sizesText(const std::vector<std::size_t>& sizes) {
  std::ostringstream text;
  // Random runs can hold many sizes, so the text stops after six and marks the rest with an
  // ellipsis.
  for (std::size_t i = 0; i < sizes.size() && i < 6; ++i) text << (i ? ", " : "") << sizes[i];
  if (sizes.size() > 6) text << ", …";
  return text.str();
}

}  // namespace

// The record owns plain copies, so it stays valid after the diarizer is gone; callers rely on this
// when they compare records of diarizers already destroyed.
TimelineRecord recordOf(const DiarizerTimeline& timeline) {
  TimelineRecord record;
  record.finalizedFrames = timeline.numFinalizedFrames();
  record.finalizedPredictions = timeline.finalizedPredictions();
  record.tentativePredictions = timeline.tentativePredictions();
  const DiarizerTimeline::Speakers speakers = timeline.speakers();
  record.finalizedSegments = segmentsOf(speakers, true);
  record.tentativeSegments = segmentsOf(speakers, false);
  for (const auto& [slot, speaker] : speakers) record.names[slot] = speaker->name();
  return record;
}

::testing::AssertionResult compareTimelines(const TimelineRecord& expected,
                                            const TimelineRecord& actual,
                                            const DiarizerConformanceOptions& options) {
  // The frame count goes first because the slot count below is derived from it.
  if (expected.finalizedFrames != actual.finalizedFrames) {
    return ::testing::AssertionFailure()
           << actual.finalizedFrames << " finalized frames, expected " << expected.finalizedFrames;
  }
  // 40 values over 10 finalized frames mean 4 slots. Without finalized frames the slot count is
  // unknown and stays 0.
  const std::int64_t slots = expected.finalizedFrames > 0
                                 ? static_cast<std::int64_t>(expected.finalizedPredictions.size()) /
                                       expected.finalizedFrames
                                 : 0;
  if (auto result = compareValues(expected.finalizedPredictions, actual.finalizedPredictions,
                                  "finalized", slots, options);
      !result) {
    return result;
  }
  // With an unknown slot count, each tentative value is treated as a frame of its own. The
  // trailing frames are counted from the end of the tentative values, not of the finalized ones.
  if (auto result = compareValues(expected.tentativePredictions, actual.tentativePredictions,
                                  "tentative", std::max<std::int64_t>(slots, 1), options);
      !result) {
    return result;
  }
  if (auto result = compareSegments(expected.finalizedSegments, actual.finalizedSegments,
                                    "finalized", options.segmentEdgeSlack);
      !result) {
    return result;
  }
  if (auto result = compareSegments(expected.tentativeSegments, actual.tentativeSegments,
                                    "tentative", options.segmentEdgeSlack);
      !result) {
    return result;
  }
  // Map equality covers the slots as well as the names, so a speaker without any segments must
  // still appear on both sides.
  if (expected.names != actual.names) {
    return ::testing::AssertionFailure() << "the speakers or their names differ";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult streamingMatchesWholeRecording(
    const DiarizerFactory& makeDiarizer, std::span<const float> audio,
    const DiarizerConformanceOptions& options) {
  TimelineRecord whole;
  TimelineRecord onePiece;
  if (auto result = guarded("processComplete",
                            [&] {
                              whole = wholeRecording(*makeDiarizer(), audio);
                              return ::testing::AssertionSuccess();
                            });
      !result) {
    return result;
  }
  if (auto result = guarded("one piece",
                            [&] {
                              auto diarizer = makeDiarizer();
                              // A one-element list, so process is called once even for empty
                              // audio, where piecesOf would give no pieces at all.
                              onePiece = streamed(*diarizer, {audio});
                              // Streaming text into the result extends its message without
                              // changing the verdict.
                              return compareTimelines(whole, onePiece, options)
                                     << " (against processComplete)";
                            });
      !result) {
    return result;
  }
  std::vector<std::vector<std::size_t>> runs;
  // A single-element list is repeated by piecesOf for the whole audio.
  for (std::size_t size : options.pieceSizes) runs.push_back({size});
  // One generator serves all random runs, so they draw different sizes, yet the same seed repeats
  // the same sequence with the same standard library.
  std::mt19937 random(options.seed);
  std::uniform_int_distribution<std::size_t> pick(1,
                                                  std::max<std::size_t>(1, options.maxRandomPiece));
  for (int run = 0; run < options.randomRuns; ++run) {
    std::vector<std::size_t> sizes;
    // The increment runs after the body, so sizes.back() is the size just drawn. For 10000
    // samples, draws of 6000, 3000 and 2500 end the loop, and piecesOf shortens the last to 1000.
    for (std::size_t sent = 0; sent < audio.size(); sent += sizes.back())
      sizes.push_back(pick(random));
    runs.push_back(sizes.empty() ? std::vector<std::size_t>{1} : sizes);
  }
  for (const std::vector<std::size_t>& sizes : runs) {
    auto result = guarded("pieces of " + sizesText(sizes) + " samples", [&] {
      auto diarizer = makeDiarizer();
      const TimelineRecord pieces = streamed(*diarizer, piecesOf(audio, sizes));
      // Both references are needed: closeness within a tolerance does not carry over, so matching
      // one piece does not imply matching processComplete.
      if (auto same = compareTimelines(onePiece, pieces, options); !same) {
        return same << " (against one piece)";
      }
      return compareTimelines(whole, pieces, options) << " (against processComplete)";
    });
    if (!result) return result;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult resetAfterAnyStepMatchesFreshDiarizer(
    const DiarizerFactory& makeDiarizer, std::span<const float> audio,
    const DiarizerConformanceOptions& options) {
  const std::vector<std::span<const float>> pieces = piecesOf(audio, {options.stepPieceSize});
  using Step = std::function<void(Diarizer&)>;
  std::vector<std::pair<std::string, Step>> steps;
  // Even pieces are split into addAudio and process(), so a reset also lands between taking in
  // audio and processing it; odd pieces do both in one step. Three pieces give 5 steps, and the
  // four added below make 9.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::span<const float> piece = pieces[i];
    if (i % 2 == 0) {
      steps.emplace_back("addAudio of piece " + std::to_string(i),
                         [piece](Diarizer& d) { d.addAudio(piece, std::nullopt); });
      steps.emplace_back("process()", [](Diarizer& d) { d.process(); });
    } else {
      steps.emplace_back("process of piece " + std::to_string(i),
                         [piece](Diarizer& d) { d.process(piece, std::nullopt); });
    }
  }
  steps.emplace_back("finalizeSession()", [](Diarizer& d) { d.finalizeSession(); });
  // Capturing by reference works because the steps run only inside this function. Empty audio has
  // no front piece, so the empty span itself is passed.
  steps.emplace_back("addAudio after finalizeSession()", [&](Diarizer& d) {
    d.addAudio(pieces.empty() ? audio : pieces.front(), std::nullopt);
  });
  steps.emplace_back("processComplete", [audio](Diarizer& d) {
    d.processComplete(audio, std::nullopt, std::nullopt, false, {});
  });
  // Steps accumulate, so this one runs on a diarizer that has been through all the others. The
  // reset must clear the enrolled speaker too, as the speakers are required to be empty
  // afterwards.
  steps.emplace_back("enrollSpeaker", [audio](Diarizer& d) {
    d.enrollSpeaker(audio, std::nullopt, std::string("conformance"), true);
  });

  TimelineRecord fresh;
  std::int64_t freshFrames = 0;
  if (auto result = guarded("fresh diarizer",
                            [&] {
                              auto diarizer = makeDiarizer();
                              fresh = streamed(*diarizer, pieces);
                              freshFrames = diarizer->numFramesProcessed();
                              return ::testing::AssertionSuccess();
                            });
      !result) {
    return result;
  }
  // Count 0 resets an untouched diarizer, and the upper bound is inclusive so the last step is
  // covered. Each pass replays the first `count` steps on a new diarizer, so the work grows with
  // the square of the step count.
  for (std::size_t count = 0; count <= steps.size(); ++count) {
    const std::string run = "reset() after " + (count == 0 ? std::string("no step")
                                                           : steps[count - 1].first + " (step " +
                                                                 std::to_string(count) + ")");
    auto result = guarded(run, [&] {
      auto diarizer = makeDiarizer();
      for (std::size_t i = 0; i < count; ++i) steps[i].second(*diarizer);
      diarizer->reset();
      // Tested before streaming again, so leftover state is reported as such and not as a later
      // difference in predictions.
      if (diarizer->numFramesProcessed() != 0 || diarizer->timeline()->numFrames() != 0 ||
          !diarizer->timeline()->speakers().empty()) {
        return ::testing::AssertionFailure() << "the timeline or frame count survived the reset";
      }
      const TimelineRecord after = streamed(*diarizer, pieces);
      if (diarizer->numFramesProcessed() != freshFrames) {
        return ::testing::AssertionFailure()
               << "numFramesProcessed is " << diarizer->numFramesProcessed() << ", expected "
               << freshFrames;
      }
      return compareTimelines(fresh, after, options);
    });
    if (!result) return result;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult finalizeAfterAnyStepMatchesProcessComplete(
    const DiarizerFactory& makeDiarizer, std::span<const float> audio,
    const DiarizerConformanceOptions& options) {
  const std::vector<std::span<const float>> pieces = piecesOf(audio, {options.stepPieceSize});
  std::size_t sent = 0;
  for (std::size_t count = 0; count <= pieces.size(); ++count) {
    // Pieces are contiguous, so the first `sent` samples are exactly the first `count` pieces. For
    // 10000 samples in pieces of 4095, `sent` takes the values 0, 4095, 8190 and 10000; the 0 case
    // finalizes without audio.
    if (count > 0) sent += pieces[count - 1].size();
    auto result = guarded("finalizeSession() after " + std::to_string(sent) + " samples", [&] {
      // Held in a variable because its frame count is read after the record has been taken.
      auto reference = makeDiarizer();
      const TimelineRecord whole = wholeRecording(*reference, audio.first(sent));
      auto diarizer = makeDiarizer();
      const TimelineRecord finalized = streamed(
          *diarizer, std::vector<std::span<const float>>(
                         pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(count)));
      if (diarizer->numFramesProcessed() != reference->numFramesProcessed()) {
        return ::testing::AssertionFailure()
               << "numFramesProcessed is " << diarizer->numFramesProcessed()
               << ", processComplete gives " << reference->numFramesProcessed();
      }
      return compareTimelines(whole, finalized, options);
    });
    if (!result) return result;
  }
  return ::testing::AssertionSuccess();
}

void expectDiarizerConformance(const DiarizerFactory& makeDiarizer, std::span<const float> audio,
                               const DiarizerConformanceOptions& options) {
  // EXPECT_TRUE rather than ASSERT_TRUE lets the later checks run when an earlier one fails.
  EXPECT_TRUE(streamingMatchesWholeRecording(makeDiarizer, audio, options));
  EXPECT_TRUE(resetAfterAnyStepMatchesFreshDiarizer(makeDiarizer, audio, options));
  EXPECT_TRUE(finalizeAfterAnyStepMatchesProcessComplete(makeDiarizer, audio, options));
}

}  // namespace sonarelle::testing
