/*
 * Runs the whole diarization manager on scripted voice models, so that chunking, masks, turns,
 * labels and errors have exactly predictable results. Audio levels stand for voices: the
 * segmentation model marks who is active in each frame, the embedding model gives each voice its
 * own direction, and the manager's speaker database links them across chunks and calls. Tests read
 * the calls recorded by the models to see what was really run. The database lives as long as its
 * manager, so each independent scenario needs a new fixture.
 */
#include "Diarizer/Core/DiarizerManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Diarizer/Core/DiarizerError.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLModelError.h"
#include "OnlineModelFixtures.h"

namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::IsEmpty;
using sonarelle::DiarizationResult;
using sonarelle::DiarizerConfig;
using sonarelle::DiarizerError;
using sonarelle::DiarizerManager;
using sonarelle::DiarizerModels;
using sonarelle::TimedSpeakerSegment;
using sonarelle::testing::kBothAB;
using sonarelle::testing::kFrames;
using sonarelle::testing::kFrameSamples;
using sonarelle::testing::kVoiceA;
using sonarelle::testing::kVoiceB;
using sonarelle::testing::kVoiceC;
using sonarelle::testing::speech;
using sonarelle::testing::Stretch;
using sonarelle::testing::VoiceEmbeddingModel;
using sonarelle::testing::VoiceSegmentationModel;

// 270 samples at 16 kHz. Expected turn times below are frame indices multiplied by this value.
constexpr double kStep = 0.016875;  // seconds per frame

// A manager over fresh voice models, with logs kept in memory.
struct Fixture {
  // The fixture keeps pointers to the same models the manager runs, so a test can inspect their
  // calls afterwards. The 0.25 is a compilation time that the debug timings must hand back
  // unchanged.
  explicit Fixture(DiarizerConfig config = DiarizerConfig()) : manager(config) {
    sonarelle::AppLogger::setMirrorsToConsole(false);
    manager.initialize(DiarizerModels{segmentation, embedding, 0.25});
  }
  // Console mirroring is a process-wide setting, so it is switched back on for the tests that
  // follow.
  ~Fixture() { sonarelle::AppLogger::setMirrorsToConsole(true); }

  platform::LogCapture logs;
  std::shared_ptr<VoiceSegmentationModel> segmentation = std::make_shared<VoiceSegmentationModel>();
  std::shared_ptr<VoiceEmbeddingModel> embedding = std::make_shared<VoiceEmbeddingModel>();
  DiarizerManager manager;
};

// Audio whose frames f < count (counted from 0) carry `level`.
std::vector<float> frames(int count, float level, int firstFrame = 0) {
  // The buffer is exactly one 10 s chunk at 16 kHz; firstFrame + count frames must fit inside it.
  std::vector<float> samples(160000, 0.0f);
  std::fill(samples.begin() + firstFrame * kFrameSamples,
            samples.begin() + (firstFrame + count) * kFrameSamples, level);
  return samples;
}

// Gives one entry per segment in result order, so repeated speakers stay visible.
std::vector<std::string> labels(const DiarizationResult& result) {
  std::vector<std::string> ids;
  for (const TimedSpeakerSegment& segment : result.segments) ids.push_back(segment.speakerId);
  return ids;
}

TEST(DiarizerManagerTests, TwentyFiveSecondsMakeThreeChunks) {
  Fixture fixture;
  std::vector<double> progress;
  const DiarizationResult result = fixture.manager.performCompleteDiarization(
      speech(25, {{kVoiceA, 0, 25}}), 16000, 0, [&](double value) { progress.push_back(value); });
  // Progress is the end of each chunk over the total, 10 / 25 and 20 / 25, then capped at 1
  // because the third chunk reaches past the audio. The last 1.0 reports completion.
  EXPECT_THAT(progress, ElementsAre(0.4, 0.8, 1.0, 1.0));

  const auto calls = fixture.segmentation->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The third chunk has just 5 s of audio left, or 80000 samples, and the model must see the rest
  // of its window as zeros.
  const std::vector<double>& last = calls[2].at("audio");
  EXPECT_EQ(std::count(last.begin(), last.begin() + 80000, kVoiceA), 80000);
  EXPECT_EQ(std::count(last.begin() + 80000, last.end(), 0.0), 80000);

  // One voice throughout: one speaker; a full chunk's turn runs to the window's end.
  EXPECT_THAT(labels(result), ElementsAre("1", "1", "1"));
  EXPECT_FLOAT_EQ(result.segments[0].startTimeSeconds, 0.0f);
  // This is 589 frames of 0.016875 s, slightly less than the 10 s chunk, so the next turn starts
  // after a small gap and remains a separate segment.
  EXPECT_FLOAT_EQ(result.segments[0].endTimeSeconds, 9.939375f);
  EXPECT_FLOAT_EQ(result.segments[1].startTimeSeconds, 10.0f);
  EXPECT_FLOAT_EQ(result.segments[2].startTimeSeconds, 20.0f);
  // The remaining 80000 samples hold 296 whole steps of 270 samples, so the turn ends at about
  // 24.995 s.
  EXPECT_FLOAT_EQ(result.segments[2].endTimeSeconds, static_cast<float>(20 + 296 * kStep));
  EXPECT_FLOAT_EQ(result.segments[0].qualityScore, 0.5f);  // norm 5 / 10, one whole segment
  EXPECT_FALSE(result.speakerDatabase.has_value());
  EXPECT_FALSE(result.timings.has_value());
  EXPECT_FALSE(result.chunkEmbeddings.has_value());
  EXPECT_EQ(fixture.manager.speakerManager().speakerCount(), 1);
}

// With no samples there is no chunk to run, yet the callback still gets its closing 1.0, so a
// caller waiting for completion is not left hanging.
TEST(DiarizerManagerTests, EmptyInputReportsOnlyTheEnd) {
  Fixture fixture;
  std::vector<double> progress;
  const DiarizationResult result = fixture.manager.performCompleteDiarization(
      {}, 16000, 0, [&](double value) { progress.push_back(value); });
  EXPECT_THAT(progress, ElementsAre(1.0));
  EXPECT_THAT(result.segments, IsEmpty());
  EXPECT_EQ(fixture.segmentation->predictionCount(), 0);
}

TEST(DiarizerManagerTests, AnOverlapOfTwoSecondsStepsByEightSeconds) {
  DiarizerConfig config;
  // Ten-second chunks now advance by 8 s, so 20 s of audio needs chunks at 0, 8 and 16 s. The
  // start offset of 100 is added to the reported times.
  config.chunkOverlap = 2;
  config.exposeChunkEmbeddings = true;
  Fixture fixture(config);
  std::vector<double> progress;
  const DiarizationResult result = fixture.manager.performCompleteDiarization(
      speech(20, {{kVoiceA, 0, 20}}), 16000, 100, [&](double value) { progress.push_back(value); });
  ASSERT_TRUE(result.chunkEmbeddings.has_value());
  std::vector<double> starts;
  for (const auto& chunk : *result.chunkEmbeddings) {
    EXPECT_EQ(chunk.speakerId, "1");
    EXPECT_EQ(chunk.speakerIndex, 0);
    // The list size before the push is the position of this chunk, so indices must run from 0
    // without gaps.
    EXPECT_EQ(chunk.chunkIndex, static_cast<std::int64_t>(starts.size()));
    EXPECT_THAT(chunk.rho128, IsEmpty());
    starts.push_back(chunk.startTimeSeconds);
  }
  EXPECT_THAT(starts, ElementsAre(100.0, 108.0, 116.0));
  EXPECT_DOUBLE_EQ(result.chunkEmbeddings->front().endTimeSeconds, 100 + kFrames * kStep);
  // The chunks advance to 8, 16 and 24 s of 20 s, which gives 0.4, 0.8 and a capped 1.0 before the
  // completion report.
  EXPECT_THAT(progress, ElementsAre(0.4, 0.8, 1.0, 1.0));
  // Turns of consecutive chunks overlap in time and are not merged.
  ASSERT_EQ(result.segments.size(), 3u);
  // The second turn starts at 108 s, before the first one ends at about 109.94 s.
  EXPECT_LT(result.segments[1].startTimeSeconds, result.segments[0].endTimeSeconds);
}

TEST(DiarizerManagerTests, ALocalSpeakerNeedsMoreThanTheMinimumActiveFrames) {
  struct Case {
    int activeFrames;
    size_t segments;
  };
  // The limit is strict: 10 active frames are refused and 11 accepted.
  for (const Case& c : {Case{10, 0}, Case{11, 1}}) {
    SCOPED_TRACE(c.activeFrames);
    DiarizerConfig config;
    // Eleven frames last about 0.19 s. The turn minimum is lowered below that so the frame count
    // alone decides the outcome.
    config.minSpeechDuration = 0.1f;
    Fixture fixture(config);
    const DiarizationResult result =
        fixture.manager.performCompleteDiarization(frames(c.activeFrames, kVoiceA));
    EXPECT_EQ(fixture.embedding->predictionCount(), 1);  // a mask sum of 10 still runs the model
    ASSERT_EQ(result.segments.size(), c.segments);
    // A refused speaker must not enter the database either, or later audio could be matched
    // against it.
    EXPECT_EQ(fixture.manager.speakerManager().speakerCount(), static_cast<int>(c.segments));
    if (c.segments == 1) {
      EXPECT_FLOAT_EQ(result.segments[0].endTimeSeconds, static_cast<float>(11 * kStep));
    }
  }
}

TEST(DiarizerManagerTests, OverlappedFramesLeaveTheMasksButNotTheTurns) {
  // A alone for frames 0–99, A and B together for 100–149, B alone for 150–249.
  std::vector<float> audio = frames(100, kVoiceA);
  // The buffer is overwritten rather than mixed, so this level alone tells the segmentation model
  // that both voices are active.
  std::fill(audio.begin() + 100 * kFrameSamples, audio.begin() + 150 * kFrameSamples, kBothAB);
  std::fill(audio.begin() + 150 * kFrameSamples, audio.begin() + 250 * kFrameSamples, kVoiceB);
  Fixture fixture;
  const DiarizationResult result = fixture.manager.performCompleteDiarization(audio);

  const auto calls = fixture.embedding->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Each voice is active for 150 frames, but the 50 shared ones are taken out of its mask. That
  // leaves 100 frames with a single voice for each embedding.
  for (const auto& call : calls) {
    const std::vector<double>& mask = call.at("mask");
    EXPECT_EQ(std::count(mask.begin() + 100, mask.begin() + 150, 1.0), 0);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1.0), 100);
  }
  ASSERT_THAT(labels(result), ElementsAre("1", "2"));
  EXPECT_FLOAT_EQ(result.segments[0].startTimeSeconds, 0.0f);
  // The turns keep the shared frames: A runs from 0 to 150 and B from 100 to 250, so the two
  // segments overlap by 50 frames.
  EXPECT_FLOAT_EQ(result.segments[0].endTimeSeconds, static_cast<float>(150 * kStep));
  EXPECT_FLOAT_EQ(result.segments[1].startTimeSeconds, static_cast<float>(100 * kStep));
  EXPECT_FLOAT_EQ(result.segments[1].endTimeSeconds, static_cast<float>(250 * kStep));
  // Index 0 is the direction of voice A and index 1 that of voice B, which shows that the masks
  // were not swapped between speakers.
  EXPECT_EQ(result.segments[0].embedding[0], 5.0f);
  EXPECT_EQ(result.segments[1].embedding[1], 5.0f);
}

TEST(DiarizerManagerTests, TheSameVoiceKeepsItsLabelAcrossCalls) {
  Fixture fixture;
  const DiarizationResult first =
      fixture.manager.performCompleteDiarization(speech(10, {{kVoiceA, 0, 4}}));
  // B is heard first here but gets the new label 2, because label 1 already belongs to A from the
  // previous call. Labels follow the order of discovery, not the order within a recording.
  const DiarizationResult second = fixture.manager.performCompleteDiarization(
      speech(10, {{kVoiceB, 0, 3}, {kVoiceA, 5, 9}, {kVoiceC, 9.2, 10}}));
  EXPECT_THAT(labels(first), ElementsAre("1"));
  EXPECT_THAT(labels(second), ElementsAre("2", "1"));  // C's 0.8 s is below the turn minimum
  // The short turn of C leaves no speaker behind, so its label is not used up.
  EXPECT_THAT(fixture.manager.speakerManager().speakerIds(), ElementsAre("1", "2"));
}

TEST(DiarizerManagerTests, QualityCountsTheWholeChunksActivity) {
  // A speaks frames 0–99 and 200–299: each turn has 100 frames of a 200-frame activity.
  std::vector<float> audio = frames(100, kVoiceA);
  std::fill(audio.begin() + 200 * kFrameSamples, audio.begin() + 300 * kFrameSamples, kVoiceA);
  Fixture fixture;
  const DiarizationResult result = fixture.manager.performCompleteDiarization(audio);
  ASSERT_EQ(result.segments.size(), 2u);
  // Quality is norm / 10 scaled by the chunk's activity over the turn's frames: 5 / 10 * 200 / 100
  // = 1. Counting activity per turn would give 0.5.
  EXPECT_FLOAT_EQ(result.segments[0].qualityScore, 1.0f);
  EXPECT_FLOAT_EQ(result.segments[1].qualityScore, 1.0f);
  EXPECT_FLOAT_EQ(result.segments[1].startTimeSeconds, static_cast<float>(200 * kStep));
}

TEST(DiarizerManagerTests, DebugModeAddsTheDatabaseAndTimings) {
  DiarizerConfig config;
  config.debugMode = true;
  Fixture fixture(config);
  // At 12 s there are two chunks, and B speaks in the second one, so the database must contain
  // speakers gathered across chunks.
  const DiarizationResult result =
      fixture.manager.performCompleteDiarization(speech(12, {{kVoiceA, 0, 3}, {kVoiceB, 10, 12}}));
  ASSERT_TRUE(result.speakerDatabase.has_value());
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  EXPECT_EQ(result.speakerDatabase->at("1"),
            fixture.manager.speakerManager().getSpeaker("1")->currentEmbedding);
  ASSERT_TRUE(result.timings.has_value());
  EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
  EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
  EXPECT_GE(result.timings->segmentationSeconds, 0.0);
  // The total covers the three processing stages; compilation and audio loading are reported
  // separately and not added.
  EXPECT_DOUBLE_EQ(result.timings->totalInferenceSeconds,
                   result.timings->segmentationSeconds + result.timings->embeddingExtractionSeconds +
                       result.timings->speakerClusteringSeconds);
}

TEST(DiarizerManagerTests, ChunkSettingsThatCannotBeProcessedAreRejectedFirst) {
  struct Case {
    const char* name;
    float duration;
    float overlap;
    int sampleRate;
    std::string message;  // empty: accepted
  };
  // Duration and overlap are rounded to whole seconds before use: 9.5 and 10.4 both become 10, and
  // an overlap of 9.6 also becomes 10, leaving a step of 0. What counts is the product with the
  // sample rate, so 20 s at 8 kHz also fits 160000 samples. A sample rate of 0 gets the size
  // message, showing that the size is checked before the step.
  const Case cases[] = {
      {"five seconds", 5, 0, 16000,
       "Processing failed: Chunk size of 80000 samples (sample rate × chunk duration) differs "
       "from the segmentation input length of 160000 samples"},
      {"8 kHz", 10, 0, 8000,
       "Processing failed: Chunk size of 80000 samples (sample rate × chunk duration) differs "
       "from the segmentation input length of 160000 samples"},
      {"20 s at 8 kHz", 20, 0, 8000, ""},
      {"sample rate 0", 10, 0, 0,
       "Processing failed: Chunk size of 0 samples (sample rate × chunk duration) differs "
       "from the segmentation input length of 160000 samples"},
      {"9.5 s rounds up", 9.5f, 0, 16000, ""},
      {"10.4 s rounds down", 10.4f, 0, 16000, ""},
      {"overlap equal to the chunk", 10, 9.6f, 16000,
       "Processing failed: Chunk step is 0 samples: the chunk overlap equals the chunk duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    Fixture fixture(config);
    int progressCalls = 0;
    try {
      fixture.manager.performCompleteDiarization(speech(12, {{kVoiceA, 0, 12}}), c.sampleRate, 0,
                                                 [&](double) { ++progressCalls; });
      // Reached when nothing was thrown, so a case that expects an error fails here because its
      // message is not empty.
      EXPECT_EQ(c.message, "");
      EXPECT_GT(fixture.segmentation->predictionCount(), 0);
    } catch (const DiarizerError& error) {
      // An accepted case that throws fails here, since its expected message is empty. The counters
      // prove that the settings were refused before the first chunk.
      EXPECT_EQ(error.errorDescription(), c.message);
      EXPECT_EQ(fixture.segmentation->predictionCount(), 0);
      EXPECT_EQ(progressCalls, 0);
    }
  }
}

TEST(DiarizerManagerTests, AnOverlapLongerThanTheChunkProcessesNothing) {
  DiarizerConfig config;
  // The step becomes 10 - 11 = -1 s. Unlike a step of 0, this is not an error: no chunk is run and
  // the result is empty.
  config.chunkOverlap = 11;
  Fixture fixture(config);
  std::vector<double> progress;
  const DiarizationResult result = fixture.manager.performCompleteDiarization(
      speech(12, {{kVoiceA, 0, 12}}), 16000, 0, [&](double value) { progress.push_back(value); });
  EXPECT_THAT(result.segments, IsEmpty());
  EXPECT_THAT(progress, ElementsAre(1.0));
  EXPECT_EQ(fixture.segmentation->predictionCount(), 0);
}

TEST(DiarizerManagerTests, LifecycleAndKnownSpeakers) {
  DiarizerManager manager;
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(manager.segmentationModel(), nullptr);
  // Both limits derive from the base threshold 0.7, giving 0.84 and 0.56. The expressions are
  // written as products so that the float rounding matches exactly.
  EXPECT_EQ(manager.speakerManager().speakerThreshold, 0.7f * 1.2f);
  EXPECT_EQ(manager.speakerManager().embeddingThreshold, 0.7f * 0.8f);
  try {
    manager.performCompleteDiarization(std::vector<float>(100, 0));
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(error.kind(), DiarizerError::Kind::notInitialized);
  }

  Fixture fixture;
  EXPECT_TRUE(fixture.manager.isAvailable());
  EXPECT_EQ(fixture.manager.segmentationModel(), fixture.segmentation);
  // A unit vector along the axis of voice A. The model's embedding has length 5 in the same
  // direction, so A is recognised as this known speaker.
  std::vector<float> axis(256, 0.0f);
  axis[0] = 1;
  sonarelle::Speaker known("1", "Known", axis, 3);
  fixture.manager.initializeKnownSpeakers({known});
  // A second speaker with an existing id does not replace the first, so the name stays Known.
  fixture.manager.initializeKnownSpeakers({sonarelle::Speaker("1", "Other", std::vector<float>(256, 1))});
  EXPECT_EQ(fixture.manager.speakerManager().getSpeaker("1")->name, "Known");
  EXPECT_THAT(labels(fixture.manager.performCompleteDiarization(speech(10, {{kVoiceA, 0, 4}}))),
              ElementsAre("1"));

  fixture.manager.cleanup();
  EXPECT_FALSE(fixture.manager.isAvailable());
  // Cleanup makes the manager unavailable but keeps the extractor object. Code that tests for
  // readiness must use isAvailable, not this pointer.
  EXPECT_NE(fixture.manager.embeddingExtractor(), nullptr);
  EXPECT_THROW(fixture.manager.performCompleteDiarization(speech(1, {})), DiarizerError);
  fixture.manager.initialize(DiarizerModels{fixture.segmentation, fixture.embedding, 0});
  // Speakers survive cleanup and a new initialize, so a manager can reload its models without
  // losing labels.
  EXPECT_EQ(fixture.manager.speakerManager().speakerCount(), 1);
  EXPECT_THAT(fixture.logs.records(), ::testing::Contains(::testing::Field(
                                          &platform::LogRecord::message,
                                          "Diarization resources cleaned up")));
}

TEST(DiarizerManagerTests, AFailingChunkKeepsTheSpeakersOfEarlierOnes) {
  Fixture fixture;
  auto failing =
      std::make_shared<platform::MLModelDouble>(VoiceSegmentationModel::description(kFrames));
  failing->setHandler([](const platform::MLModelDouble::Call& call) {
    // Calls are counted from 0, so the first chunk succeeds and the second one fails.
    if (call.index == 1) throw platform::MLModelError(platform::MLModelError::Kind::generic, "boom");
    return VoiceSegmentationModel::outputsFor(call.input);
  });
  fixture.manager.initialize(DiarizerModels{failing, fixture.embedding, 0});
  // The model's own error type reaches the caller, without being wrapped in a DiarizerError.
  EXPECT_THROW(fixture.manager.performCompleteDiarization(speech(20, {{kVoiceA, 0, 20}})),
               platform::MLModelError);
  // The speaker from the first chunk was stored before the failure and is not rolled back.
  EXPECT_EQ(fixture.manager.speakerManager().speakerCount(), 1);
}

TEST(DiarizerManagerTests, ExtractSpeakerEmbeddingUsesTheDeclaredFrameCount) {
  Fixture fixture;
  const std::vector<float> embedding =
      fixture.manager.extractSpeakerEmbedding(speech(4, {{kVoiceB, 0, 4}}));
  ASSERT_EQ(embedding.size(), 256u);
  EXPECT_EQ(embedding[1], 5.0f);
  // The whole clip is treated as one speaker, so the mask is all ones, with one entry for each
  // frame that the segmentation model declares.
  EXPECT_EQ(fixture.embedding->calls().at(0).at("mask"), std::vector<double>(kFrames, 1.0));

  struct Case {
    const char* name;
    std::optional<std::vector<int>> shape;  // nothing: no "segments" output
    bool fails;
  };
  // The frame count must be a fixed number in the declared output shape. A missing output, too few
  // dimensions or a flexible size of -1 cannot provide it and is an error, while five frames are
  // accepted and give a zero vector.
  const Case cases[] = {
      {"no segments output", std::nullopt, true},
      {"rank 1", std::vector<int>{589}, true},
      {"flexible frames", std::vector<int>{1, -1, 7}, true},
      {"five frames give zeros", std::vector<int>{1, 5, 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MLModelDescription description = VoiceSegmentationModel::description(kFrames);
    description.outputDescriptionsByName.clear();
    if (c.shape) {
      description.outputDescriptionsByName["segments"] =
          sonarelle::testing::arrayDescription("segments", *c.shape);
    }
    // No handler is set on this double, so the cases differ in the declared description alone.
    // Each round replaces the models in the same manager.
    auto segmentation = std::make_shared<platform::MLModelDouble>(description);
    fixture.manager.initialize(DiarizerModels{segmentation, fixture.embedding, 0});
    try {
      const std::vector<float> zeros = fixture.manager.extractSpeakerEmbedding(speech(4, {}));
      EXPECT_FALSE(c.fails);
      EXPECT_EQ(zeros, std::vector<float>(256, 0.0f));
    } catch (const DiarizerError& error) {
      EXPECT_TRUE(c.fails);
      EXPECT_EQ(error.errorDescription(),
                "Processing failed: Cannot determine segmentation frame count from model output "
                "shape");
    }
  }
}

}  // namespace
