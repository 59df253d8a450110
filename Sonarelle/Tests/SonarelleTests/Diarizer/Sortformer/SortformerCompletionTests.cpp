/*
 * Checks enrolment of named speakers and whole-recording runs on a diarizer over a fixture model.
 * Synthetic audio is built from stretches of slot, start second and end second, so a test knows
 * beforehand which slot should speak and when. Enrolment runs a clip through the model, puts a
 * name on the winning slot and leaves the clip's frames in the FIFO; a later complete run starts
 * from that memory or clears it. Results are read from the timeline, the streaming state and the
 * captured log, so the exact wording of log lines is part of what is tested.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Foundation/URL.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "SortformerTestAudio.h"
#include "SortformerTestCase.h"

namespace sonarelle::testing {
namespace {

constexpr const char* kPipeline = "SortformerDiarizerPipeline";

// Returns null for a slot without a speaker. The result shares ownership, so it outlives the local
// map and can be compared by identity with what enrolment returned.
std::shared_ptr<DiarizerSpeaker> speakerAt(const DiarizerTimeline& timeline, std::int64_t slot) {
  const DiarizerTimeline::Speakers speakers = timeline.speakers();
  const auto found = speakers.find(slot);
  return found == speakers.end() ? nullptr : found->second;
}

TEST(SortformerEnrollmentTests, AClipNeedsAChunkWithItsWholeLookAhead) {
  const platform::LogCapture capture;
  auto diarizer = loadedDiarizer();
  // The boundary is exact to one sample: the first 16,367 samples are refused, all 16,368 enrol.
  const std::vector<float> clip = voiceAudio(16368.0 / 16000, {{2, 0, 2}});
  EXPECT_EQ(diarizer->enrollSpeaker(std::span(clip).first(16367), std::nullopt, "Ann", false),
            nullptr);
  EXPECT_EQ(
      messagesOf(capture, kPipeline).back(),
      "Failed to enroll speaker named 'Ann': not enough audio was provided. Please provide at "
      "least 1.04 seconds of speech.");
  EXPECT_TRUE(diarizer->timeline()->speakers().empty());

  const std::shared_ptr<DiarizerSpeaker> ann =
      diarizer->enrollSpeaker(clip, std::nullopt, "Ann", false);
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(ann->name(), "Ann");
  EXPECT_EQ(ann->index(), 2);
  // Enrolment leaves only the speaker in the timeline. The clip's own frames are not counted, so
  // frame 0 still belongs to the audio streamed next.
  EXPECT_FALSE(ann->hasSegments());
  const auto timeline = diarizer->timeline();
  EXPECT_EQ(timeline->speakers().size(), 1u);
  EXPECT_EQ(speakerAt(*timeline, 2), ann);
  EXPECT_EQ(timeline->numFrames(), 0);
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  // The voice stays in the FIFO for what follows.
  EXPECT_EQ(diarizer->state().fifoLength, 6);
  EXPECT_EQ(messagesOf(capture, kPipeline).back(),
            "Enrolled speaker named 'Ann' with 16368 samples (1.0s), spkcache=0, fifo=6");
}

TEST(SortformerEnrollmentTests, AnEmptyClipOrSilenceEnrollsNobody) {
  const platform::LogCapture capture;
  SortformerDiarizer uninitialised;
  // An empty clip returns null even without a model; a clip with samples would throw
  // notInitialized here.
  EXPECT_EQ(uninitialised.enrollSpeaker({}, std::nullopt, std::nullopt, false), nullptr);
  EXPECT_EQ(messagesOf(capture, kPipeline).back(),
            "Failed to enroll speaker (no name) because no speech detected");

  auto diarizer = loadedDiarizer();
  EXPECT_EQ(diarizer->enrollSpeaker(std::vector<float>(32000, 0.0f), std::nullopt, "Ann", false),
            nullptr);
  // Two seconds of silence is long enough to run, so the closing summary is still logged after the
  // failure. The failure is therefore the last line but one, and the null result, not the summary,
  // tells that nobody was enrolled.
  const std::vector<std::string> lines = messagesOf(capture, kPipeline);
  EXPECT_EQ(lines[lines.size() - 2],
            "Failed to enroll speaker named 'Ann' because no speech detected");
  EXPECT_TRUE(lines.back().starts_with("Enrolled speaker named 'Ann' with 32000 samples (2.0s)"))
      << lines.back();
  EXPECT_TRUE(diarizer->timeline()->speakers().empty());
}

TEST(SortformerEnrollmentTests, ASlotWithANameIsTakenOverOnlyWhenAskedTo) {
  const platform::LogCapture capture;
  auto diarizer = loadedDiarizer();
  // Ann and later Bob use the same clip, so both match slot 1. Cid in slot 3 shows that a conflict
  // leaves other slots alone.
  const std::vector<float> voice1 = voiceAudio(2.0, {{1, 0, 2}});
  ASSERT_NE(diarizer->enrollSpeaker(voice1, std::nullopt, "Ann", false), nullptr);
  ASSERT_NE(diarizer->enrollSpeaker(voiceAudio(2.0, {{3, 0, 2}}), std::nullopt, "Cid", false),
            nullptr);

  EXPECT_EQ(diarizer->enrollSpeaker(voice1, std::nullopt, "Bob", false), nullptr);
  EXPECT_EQ(
      countOf(messagesOf(capture, kPipeline),
              "Failed to enroll speaker named 'Bob': diarizer matched existing speaker 'Ann' at "
              "index 1 and overwritingAssignedSpeakerName=false"),
      1u);
  EXPECT_EQ(speakerAt(*diarizer->timeline(), 1)->name(), "Ann");
  EXPECT_EQ(speakerAt(*diarizer->timeline(), 3)->name(), "Cid");
  EXPECT_FALSE(diarizer->timeline()->hasSegments());

  const auto bob = diarizer->enrollSpeaker(voice1, std::nullopt, "Bob", true);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->index(), 1);
  EXPECT_EQ(speakerAt(*diarizer->timeline(), 1)->name(), "Bob");
  EXPECT_EQ(speakerAt(*diarizer->timeline(), 3)->name(), "Cid");
  EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);
  EXPECT_EQ(
      countOf(messagesOf(capture, kPipeline),
              "Newly-enrolled speaker named 'Bob' will overwrite the old one named Ann at index 1"),
      1u);
}

TEST(SortformerEnrollmentTests, TheSlotThatSpeaksMostWinsAndTiesGoToTheLowerSlot) {
  struct Row {
    const char* label;
    std::vector<VoiceStretch> stretches;
    std::int64_t slot;
    std::int64_t other;
  };
  const Row rows[] = {
      {"the longer voice", {{0, 0.16, 0.64}, {3, 0.8, 1.84}}, 3, 0},
      // Ten frames each: 2 … 12 and 14 … 24.
      {"equally long voices", {{3, 0.16, 0.96}, {1, 1.12, 1.92}}, 1, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::vector<float> clip = voiceAudio(2.0, row.stretches);
    {
      // A separate run first proves that the fixture model gives the speech lengths the row relies
      // on.
      const auto lengths =
          loadedDiarizer()->processComplete(clip, std::nullopt, std::nullopt, true, {});
      const auto one = speakerAt(*lengths, row.slot);
      const auto other = speakerAt(*lengths, row.other);
      ASSERT_TRUE(one && other);
      if (row.slot == 3) {
        ASSERT_GT(one->numSpeechFrames(), other->numSpeechFrames());
      } else {
        ASSERT_EQ(one->numSpeechFrames(), other->numSpeechFrames());
      }
    }
    const platform::LogCapture capture;
    auto diarizer = loadedDiarizer();
    // Streaming slot 2 first gives the timeline segments, which enrolment must clear with a
    // warning. Slot 2 keeps its speaker through that reset, so two are expected: slot 2 and the
    // winner.
    diarizer->process(voiceAudio(1.5, {{2, 0, 1.5}}), std::nullopt);
    const auto speaker = diarizer->enrollSpeaker(clip, std::nullopt, "Eve", false);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->index(), row.slot);
    // The stream's speaker stays; the clip's other voice does not.
    const DiarizerTimeline::Speakers speakers = diarizer->timeline()->speakers();
    EXPECT_EQ(speakers.size(), 2u);
    EXPECT_TRUE(speakers.contains(2));
    EXPECT_FALSE(speakers.contains(row.other));
    EXPECT_EQ(
        countOf(messagesOf(capture, kPipeline),
                "Trying to enroll a speaker while timeline has segments; timeline will be reset"),
        1u);
  }
}

// With no value given, enrolled speakers are kept only if no audio was added since enrolment; an
// explicit true or false overrides that.
TEST(SortformerCompletionTests, EnrolledSpeakersStayUnlessAudioWasStreamedSinceOrTheCallerSaysNo) {
  const SortformerConfig config = SortformerConfig::default_();
  // The recording uses slot 1 too, so that slot has a speaker in every row and only its name shows
  // whether Ann was kept.
  const std::vector<float> recording = voiceAudio(3.0, {{1, 0.4, 1.6}, {0, 1.8, 2.8}});
  struct Row {
    const char* label;
    bool streamFirst;
    std::optional<bool> keeping;
    bool kept;
  };
  const Row rows[] = {
      {"nil right after enrolment", false, std::nullopt, true},
      {"nil after streaming", true, std::nullopt, false},
      {"true after streaming", true, true, true},
      {"false right after enrolment", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto model = std::make_shared<RecordingModel>(fixtureModels(config).mainModel());
    auto diarizer = diarizerOver(config, model);
    ASSERT_NE(diarizer->enrollSpeaker(voiceAudio(2.0, {{1, 0, 2}}), std::nullopt, "Ann", false),
              nullptr);
    const int primedFifo = diarizer->state().fifoLength;
    // A thousand samples are too few for a chunk and are not processed here, yet adding them is
    // enough to count as streaming.
    if (row.streamFirst) diarizer->addAudio(std::vector<float>(1000, 0.0f), std::nullopt);
    // Enrolment has already called the model, so the count so far is the index of the complete
    // run's first call.
    const std::size_t callsBefore = model->memoryLengths().size();
    const auto timeline = diarizer->processComplete(recording, std::nullopt, row.keeping, true, {});
    EXPECT_EQ(timeline, diarizer->timeline());
    const auto ann = speakerAt(*timeline, 1);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->name(), row.kept ? std::optional<std::string>("Ann") : std::nullopt);
    EXPECT_TRUE(ann->hasSegments());
    // The first chunk starts from the primed FIFO, or from nothing.
    EXPECT_EQ(model->memoryLengths()[callsBefore].second, row.kept ? primedFifo : 0);
  }
}

// Both runs process the same 25 frames. The voice is scripted to 2.0 seconds, past the end of the
// audio at 1.9875, so its segment is still open there. The finalize argument decides which list
// holds it, and the other list must be empty.
TEST(SortformerCompletionTests, TheTrailingLookAheadIsFinalOnlyWhenAsked) {
  // 200 mel frames, 25 whole model frames; the voice is still on in the last one.
  const std::vector<float> recording = voiceAudio(31800.0 / 16000, {{2, 0.5, 2.0}});
  for (bool finalize : {false, true}) {
    SCOPED_TRACE(finalize ? "finalized" : "left tentative");
    auto diarizer = loadedDiarizer();
    const auto timeline =
        diarizer->processComplete(recording, std::nullopt, std::nullopt, finalize, {});
    EXPECT_EQ(diarizer->numFramesProcessed(), 25);
    const auto segments = finalize ? finalizedSegments(*timeline) : tentativeSegments(*timeline);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].slot, 2);
    EXPECT_NEAR(static_cast<double>(segments[0].start), frameAt(0.5), 1);
    EXPECT_EQ(segments[0].end, 25);
    EXPECT_EQ((finalize ? tentativeSegments(*timeline) : finalizedSegments(*timeline)).size(), 0u);
  }
}

TEST(SortformerCompletionTests, ProgressCountsSamplesUpToTheTotal) {
  const std::vector<float> recording = voiceAudio(2.0, {{0, 0.5, 1.5}});
  auto diarizer = loadedDiarizer();
  std::vector<std::array<std::int64_t, 3>> reports;
  diarizer->processComplete(recording, std::nullopt, std::nullopt, true,
                            [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                              reports.push_back({done, total, chunks});
                            });
  // 201 mel frames in cores of 48: 5 chunks of 7,680 samples each.
  ASSERT_EQ(reports.size(), 5u);
  // Progress rises by whole chunks but is capped at the sample count: 7,680, 15,360, 23,040,
  // 30,720, then 32,000 instead of 38,400.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i][0],
              std::min<std::int64_t>(32000, 7680 * static_cast<std::int64_t>(i + 1)));
    EXPECT_EQ(reports[i][1], 32000);
    EXPECT_EQ(reports[i][2], static_cast<std::int64_t>(i + 1));
  }
}

TEST(SortformerCompletionTests, ADebugConfigurationPrintsOneSummaryLine) {
  SortformerConfig config = SortformerConfig::default_();
  config.debugMode = true;
  auto diarizer = std::make_shared<SortformerDiarizer>(config);
  diarizer->initialize(fixtureModels(config));
  const platform::testing::TemporaryDirectory directory;
  const std::filesystem::path captured = directory / "stdout";
  // Flushing before the redirect keeps text buffered earlier out of the captured file. The
  // duplicate descriptor holds the original target open until it is put back.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  std::FILE* file = std::fopen(captured.c_str(), "w");
  ::dup2(::fileno(file), STDOUT_FILENO);
  diarizer->processComplete(voiceAudio(2.0, {{0, 0.5, 1.5}}), std::nullopt, std::nullopt, true, {});
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(file);
  std::ifstream in(captured);
  std::stringstream text;
  text << in.rdbuf();
  // The counts follow from the input: 201 mel frames at 8 per model frame round up to 26, and 26
  // frames times 4 slots give 104.
  EXPECT_EQ(text.str(),
            "[DEBUG] Phase 2 complete: diarizerChunks=5, totalProbs=104, totalFrames=26\n");
}

TEST(SortformerCompletionTests, AFileGivesTheResultOfItsSamples) {
  const std::vector<float> recording = voiceAudio(2.5, {{3, 0.3, 1.2}, {1, 1.0, 2.2}});
  const platform::testing::TemporaryDirectory directory;
  // The file holds mono 32-bit float samples at 16 kHz, the same values as the array, so the two
  // results can be compared for exact equality.
  const std::filesystem::path path = directory / "recording.wav";
  platform::testing::writeFile(
      path, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                         platform::testing::dataChunkFloat(recording)}));
  auto fromArray = loadedDiarizer();
  const auto expected = fromArray->processComplete(recording, std::nullopt, std::nullopt, true, {});
  auto fromFile = loadedDiarizer();
  const auto timeline =
      fromFile->processComplete(platform::URL::fileURL(path), std::nullopt, true, {});
  EXPECT_EQ(timeline->finalizedPredictions(), expected->finalizedPredictions());
  EXPECT_EQ(finalizedSegments(*timeline), finalizedSegments(*expected));
  EXPECT_ANY_THROW(fromFile->processComplete(platform::URL::fileURL(directory / "missing.wav"),
                                             std::nullopt, true, {}));
}

}  // namespace
}  // namespace sonarelle::testing
