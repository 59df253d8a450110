/*
 * Drives a diarizer through its streaming life: initialize with a model, process audio in pieces,
 * finalizeSession to end the stream, then reset for a new one or cleanup to drop the model. Audio
 * is buffered until a chunk of 6 model frames and its 7 frames of look-ahead is complete; the
 * model then makes the 6 final and leaves the look-ahead tentative. Several sample counts sit
 * right at those chunk boundaries. Wrappers around the fixture model record what it was fed or
 * change what it returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerError.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Shared/AudioConverterError.h"
#include "Shared/AudioMelSpectrogram.h"
#include "SortformerTestAudio.h"
#include "SortformerTestCase.h"

namespace sonarelle::testing {
namespace {

using Kind = SortformerError::Kind;

// Passes only if the operation throws a SortformerError of the given kind. A normal return is
// recorded as a failure, and an exception of another type leaves the handler and fails the calling
// test.
template <class Operation>
void expectSortformerError(Operation operation, Kind kind) {
  try {
    operation();
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.kind(), kind) << error.errorDescription();
  }
}

TEST(SortformerDiarizerTests, ReportsItsRatesSlotsAndAvailability) {
  SortformerDiarizer diarizer;
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.targetSampleRate(), 16000);
  EXPECT_EQ(diarizer.numSpeakers(), 4);
  // The frame length is a float widened to double, about 0.0799999982, so the rate is 12.500000279
  // and not 12.5. Writing the literal as 0.08 would break the exact comparison.
  EXPECT_EQ(*diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.08f));
  EXPECT_NEAR(*diarizer.modelFrameHz(), 12.500000279, 1e-9);
  diarizer.initialize(fixtureModels(SortformerConfig::default_()));
  EXPECT_TRUE(diarizer.isAvailable());
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_TRUE(diarizer.state().meanSilenceEmbedding.empty());
}

TEST(SortformerDiarizerTests, TheFirstChunkWaitsForItsLookAhead) {
  // The first chunk has no left context, so it needs 6 core and 7 look-ahead frames of 8 mel
  // frames each, 104 in all. With a hop of 160 samples, 16,680 is 103 hops plus 200 samples; one
  // sample less must not run the model.
  const std::vector<float> audio = voiceAudio(16680.0 / 16000, {{2, 0.2, 0.9}});
  auto diarizer = loadedDiarizer();
  EXPECT_FALSE(diarizer->process(std::span(audio).first(16679), std::nullopt).has_value());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  const std::optional<DiarizerTimelineUpdate> update =
      diarizer->process(std::span(audio).subspan(16679), std::nullopt);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
  EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
  EXPECT_EQ(update->chunkResult.startFrame, 0);
  EXPECT_EQ(diarizer->numFramesProcessed(), 6);
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 6);
  EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 7);
  // Nothing more is ready until 48 more mel frames arrive.
  EXPECT_FALSE(diarizer->process(std::vector<float>(7679, 0.0f), std::nullopt).has_value());
  // At 160 samples each, 48 mel frames take 7,680 samples, so this single sample completes the
  // chunk.
  EXPECT_TRUE(diarizer->process(std::vector<float>(1, 0.0f), std::nullopt).has_value());
  EXPECT_EQ(diarizer->numFramesProcessed(), 12);
}

// Compares what the model is fed, chunk by chunk, so a framing difference shows even where
// predictions would agree.
TEST(SortformerDiarizerTests, StreamedMelFramesEqualTheWholeRecordingsCentredFrames) {
  const SortformerConfig config = SortformerConfig::default_();
  const std::vector<float> audio = voiceAudio(4.37, {{0, 0.3, 1.8}, {3, 1.5, 3.0}, {1, 3.2, 4.37}});
  const auto streamedModel = std::make_shared<RecordingModel>(fixtureModels(config).mainModel());
  auto streaming = diarizerOver(config, streamedModel);
  // Pieces of 1,013 samples are no multiple of the 160-sample hop, so the calls cut through mel
  // frames at changing places. The length is clamped because the last piece is shorter.
  for (std::size_t at = 0; at < audio.size(); at += 1013) {
    streaming->process(std::span(audio).subspan(at, std::min<std::size_t>(1013, audio.size() - at)),
                       std::nullopt);
  }
  // Ending the session runs the last chunks without their full look-ahead; otherwise the streamed
  // run would have fewer chunks than the whole one.
  streaming->finalizeSession();
  const auto wholeModel = std::make_shared<RecordingModel>(fixtureModels(config).mainModel());
  diarizerOver(config, wholeModel)->processComplete(audio, std::nullopt, std::nullopt, true, {});

  const auto streamed = streamedModel->chunks();
  const auto whole = wholeModel->chunks();
  ASSERT_EQ(streamed.size(), whole.size());
  AudioMelSpectrogram melSpectrogram;
  const std::vector<float> centred =
      melSpectrogram.computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center).mel;
  EXPECT_EQ(whole.front(), std::vector<float>(centred.begin(), centred.begin() + 104 * 128));
  for (std::size_t c = 0; c < streamed.size(); ++c) {
    SCOPED_TRACE("chunk " + std::to_string(c));
    ASSERT_EQ(streamed[c].size(), whole[c].size());
    // A mel frame has 128 values, so i / 128 is the frame index. In a last chunk of 104 frames the
    // looser tolerance would cover frames 102 and 103.
    const std::size_t frames = whole[c].size() / 128;
    for (std::size_t i = 0; i < whole[c].size(); ++i) {
      // The end padding rounds differently in the recording's last two frames.
      const bool lastFrames = c + 1 == streamed.size() && i / 128 + 2 >= frames;
      ASSERT_NEAR(streamed[c][i], whole[c][i], lastFrames ? 5e-2 : 1e-3) << "value " << i;
    }
  }
}

// After the end, addAudio and process are both given audio, but they log a single warning between
// them. The number of final frames must not move.
TEST(SortformerDiarizerTests, AudioAfterTheEndOfAStreamIsDroppedWithOneWarningPerStream) {
  const platform::LogCapture capture;
  auto diarizer = loadedDiarizer();
  const std::vector<float> audio = voiceAudio(2.0, {{1, 0.5, 1.5}});
  diarizer->process(audio, std::nullopt);
  ASSERT_TRUE(diarizer->finalizeSession().has_value());
  const std::int64_t frames = diarizer->timeline()->numFinalizedFrames();
  diarizer->addAudio(audio, std::nullopt);
  EXPECT_FALSE(diarizer->process(audio, std::nullopt).has_value());
  EXPECT_FALSE(diarizer->process().has_value());
  EXPECT_FALSE(diarizer->finalizeSession().has_value());
  EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), frames);
  const std::string warning =
      "Audio added after finalizeSession is ignored; call reset() to start a new session";
  EXPECT_EQ(countOf(messagesOf(capture, "SortformerDiarizerPipeline"), warning), 1u);

  // A reset reopens the stream and rearms the warning. The capture covers both streams, so the
  // expected total becomes 2.
  diarizer->reset();
  EXPECT_TRUE(diarizer->process(audio, std::nullopt).has_value());
  diarizer->finalizeSession();
  diarizer->addAudio(audio, std::nullopt);
  EXPECT_EQ(countOf(messagesOf(capture, "SortformerDiarizerPipeline"), warning), 2u);
}

// A stream can be ended before it had any audio, and that still closes it: the same two seconds
// yield nothing before reset() and an update after it.
TEST(SortformerDiarizerTests, FinalizingRightAfterInitialisationPostsNothingAndEndsTheStream) {
  auto diarizer = loadedDiarizer();
  EXPECT_FALSE(diarizer->finalizeSession().has_value());
  EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
  EXPECT_FALSE(diarizer->process(voiceAudio(2.0, {{0, 0, 2}}), std::nullopt).has_value());
  EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
  diarizer->reset();
  EXPECT_TRUE(diarizer->process(voiceAudio(2.0, {{0, 0, 2}}), std::nullopt).has_value());
}

TEST(SortformerDiarizerTests, FinalizingTurnsTheLookAheadIntoFinalFrames) {
  const SortformerConfig config = SortformerConfig::default_();
  const std::vector<float> audio = voiceAudio(16680.0 / 16000, {{3, 0.3, 1.0}});
  {
    SCOPED_TRACE("the last chunks run without waiting for look-ahead");
    auto diarizer = loadedDiarizer(config);
    diarizer->process(audio, std::nullopt);
    // The 105th mel frame starts a 14th model frame, since 105 / 8 rounds up. Finalizing therefore
    // delivers 8 frames, one more than the 7 that were tentative.
    const std::optional<DiarizerTimelineUpdate> update = diarizer->finalizeSession();
    ASSERT_TRUE(update.has_value());
    // 105 mel frames, 14 model frames, 6 of them final before.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 8);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 14);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 14);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    EXPECT_TRUE(tentativeSegments(*diarizer->timeline()).empty());
    EXPECT_FALSE(diarizer->finalizeSession().has_value());
  }
  {
    SCOPED_TRACE("without a new chunk the last look-ahead becomes final");
    auto faulty =
        std::make_shared<platform::FaultInjectingModel>(fixtureModels(config).mainModel());
    auto diarizer = diarizerOver(config, faulty);
    diarizer->process(audio, std::nullopt);
    // Copied before finalizing, which empties the tentative part. The size is 7 frames times 4
    // slots.
    const std::vector<float> tentative = diarizer->timeline()->tentativePredictions();
    ASSERT_EQ(tentative.size(), 28u);
    // The two last chunks (left 1, right 2 frames, then left 1, right 0) get no core.
    auto calls = std::make_shared<int>(0);
    // The transform is set after the streaming call, so a count of 1 means the first closing
    // chunk. Reporting 3 and then 1 encoder frames leaves no core once the context is taken off: 3
    // - 1 - 2 and 1 - 1 - 0 are both 0.
    faulty->setOutputTransform(rewriting([calls](Features& features) {
      features["chunk_pre_encoder_lengths_out"] =
          platform::MLFeatureValue(int32Scalar(++*calls == 1 ? 3 : 1));
    }));
    const std::optional<DiarizerTimelineUpdate> update = diarizer->finalizeSession();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->chunkResult.finalizedPredictions, tentative);
    // The 7 tentative frames join the 6 final ones, giving 13 and not 14. Of the three model
    // calls, one came from streaming and two from finalizing.
    EXPECT_EQ(diarizer->numFramesProcessed(), 13);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 13);
    EXPECT_EQ(faulty->callCount(), 3);
  }
}

TEST(SortformerDiarizerTests, TheTimelineAlwaysHasTheModelsFourSlots) {
  // The caller asks for 2 speakers, but the capacity becomes the model's 4 while the other
  // settings survive.
  DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
  timelineConfig.onsetThreshold = 0.7f;
  timelineConfig.minFramesOn = 3;
  SortformerDiarizer diarizer(SortformerConfig::default_(), timelineConfig);
  EXPECT_EQ(diarizer.timeline()->speakerCapacity(), 4);
  EXPECT_EQ(diarizer.timeline()->config().onsetThreshold, 0.7f);
  EXPECT_EQ(diarizer.timeline()->config().minFramesOn, 3);
}

TEST(SortformerDiarizerTests, WithoutAModelAudioIsBufferedButNothingRuns) {
  SortformerDiarizer diarizer;
  const std::vector<float> audio = voiceAudio(2.0, {{0, 0, 2}});
  // Buffering needs no model; the calls below would have to run one, so they throw.
  EXPECT_NO_THROW(diarizer.addAudio(audio, std::nullopt));
  expectSortformerError([&] { diarizer.process(); }, Kind::notInitialized);
  expectSortformerError([&] { diarizer.process(audio, std::nullopt); }, Kind::notInitialized);
  expectSortformerError([&] { diarizer.finalizeSession(); }, Kind::notInitialized);
  expectSortformerError(
      [&] { diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {}); },
      Kind::notInitialized);
  expectSortformerError([&] { diarizer.enrollSpeaker(audio, std::nullopt, "Ann", false); },
                        Kind::notInitialized);
}

TEST(SortformerDiarizerTests, ConvertsOtherRatesAndPassesTheModelsRateThrough) {
  const std::vector<float> audio = voiceAudio(3.0, {{1, 0.5, 2.5}});
  auto reference = loadedDiarizer();
  reference->process(audio, std::nullopt);
  auto same = loadedDiarizer();
  same->process(audio, 16000.0);
  EXPECT_EQ(same->timeline()->finalizedPredictions(),
            reference->timeline()->finalizedPredictions());

  // The same voice at 32 kHz, converted, gives the same speaker in about the same frames.
  std::vector<float> doubled(audio.size() * 2);
  // Repeating each sample doubles the rate and keeps the duration: 96,000 samples at 32 kHz are
  // still 3 seconds. Conversion may change the values, hence a tolerance of one frame instead of
  // exact equality.
  for (std::size_t i = 0; i < doubled.size(); ++i) doubled[i] = audio[i / 2];
  auto converted = loadedDiarizer();
  converted->process(doubled, 32000.0);
  converted->finalizeSession();
  EXPECT_NEAR(static_cast<double>(converted->numFramesProcessed()), frameAt(3.0), 1);
  const auto segments = finalizedSegments(*converted->timeline());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].slot, 1);
  EXPECT_NEAR(static_cast<double>(segments[0].start), frameAt(0.5), 1);
  EXPECT_NEAR(static_cast<double>(segments[0].end), frameAt(2.5), 1);

  // This stream is already finalized, yet the bad rate still throws instead of the audio being
  // dropped quietly.
  EXPECT_THROW(converted->addAudio(audio, -5.0), AudioConverterError);
}

// A mismatch is logged as an error but does not stop initialization, and the diarizer becomes
// available. A model that declares no geometry is accepted without an error.
TEST(SortformerDiarizerTests, ReportsAModelWhoseDeclaredGeometryDiffers) {
  const SortformerConfig config = SortformerConfig::default_();
  const platform::testing::TemporaryDirectory directory;
  struct Row {
    const char* label;
    std::map<std::string, std::string> metadata;
    bool mismatch;
  };
  const Row rows[] = {
      {"no declared geometry", {}, false},
      {"the configuration's geometry", geometryMetadata(config), false},
      {"the balanced geometry", geometryMetadata(SortformerConfig::balancedV2()), true},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SortformerFixtureOptions options;
    options.metadata = row.metadata;
    // The fixture is written for the same configuration in each row and only the declared metadata
    // differs. In the last row the one value that disagrees is fifoLen, 40 against 188.
    const std::filesystem::path path = writeSortformerFixtureModel(
        directory / (std::to_string(index++) + ".mlmodelc"), config, options);
    const platform::LogCapture capture;
    SortformerDiarizer diarizer(config);
    diarizer.initialize(path, platform::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(diarizer.isAvailable());
    std::vector<std::string> errors;
    for (const auto& record : capture.records()) {
      if (record.type == platform::OSLogType::error) errors.push_back(record.message);
    }
    const std::vector<std::string> lines = messagesOf(capture, "SortformerDiarizerPipeline");
    EXPECT_EQ(lines.front(), "Initializing Sortformer diarizer (combined pipeline mode)");
    EXPECT_TRUE(lines.back().starts_with("Sortformer initialized in ")) << lines.back();
    if (!row.mismatch) {
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0],
        "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This "
        "produces incorrect and much slower diarization (issue #726). diarizer(chunkLen=6, "
        "leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188) vs model(chunkLen=6, leftCtx=1, "
        "rightCtx=7, fifoLen=188, spkcacheLen=188). Construct SortformerDiarizer with the "
        "SortformerConfig matching the model variant.");
  }
}

TEST(SortformerDiarizerTests, AFailedInitialisationChangesNothing) {
  auto diarizer = loadedDiarizer();
  diarizer->process(voiceAudio(2.0, {{2, 0.2, 1.4}}), std::nullopt);
  const std::vector<float> before = diarizer->timeline()->finalizedPredictions();
  EXPECT_THROW(diarizer->initialize(processDirectory() / "missing.mlmodelc"),
               platform::MLModelError);
  EXPECT_TRUE(diarizer->isAvailable());
  EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), before);
  // One second is 16,000 samples, 680 short of a first chunk, so an update here shows that the
  // earlier stream's buffered audio survived too.
  EXPECT_TRUE(diarizer->process(voiceAudio(1.0, {}), std::nullopt).has_value());
}

TEST(SortformerDiarizerTests, ResetStartsAFreshStreamAndCleanupDropsTheModel) {
  const platform::LogCapture capture;
  auto diarizer = loadedDiarizer();
  // Six seconds give 11 chunks and 66 final frames, more than the 40 the FIFO holds, so reset()
  // has real state to clear.
  diarizer->process(voiceAudio(6.0, {{0, 0.2, 5.0}}), std::nullopt);
  ASSERT_GT(diarizer->state().fifoLength, 0);
  ASSERT_FALSE(diarizer->timeline()->speakers().empty());
  diarizer->reset();
  EXPECT_TRUE(diarizer->isAvailable());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_EQ(diarizer->state().fifoLength, 0);
  EXPECT_EQ(diarizer->state().spkcacheLength, 0);
  EXPECT_TRUE(diarizer->timeline()->speakers().empty());
  EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
  diarizer->cleanup();
  EXPECT_FALSE(diarizer->isAvailable());
  const std::vector<std::string> lines = messagesOf(capture, "SortformerDiarizerPipeline");
  EXPECT_EQ(countOf(lines, "Sortformer initialized with pre-loaded models"), 1u);
  EXPECT_EQ(countOf(lines, "Sortformer state reset"), 1u);
  EXPECT_EQ(countOf(lines, "Sortformer resources cleaned up"), 1u);
}

}  // namespace
}  // namespace sonarelle::testing
