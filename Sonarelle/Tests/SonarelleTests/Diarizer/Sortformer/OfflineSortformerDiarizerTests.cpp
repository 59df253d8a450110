/*
 * Feeds whole recordings to OfflineSortformerDiarizer::processComplete and checks how it cuts them
 * into windows, stitches the per-window speaker slots together and fills the timeline. The audio
 * becomes mel frames, windows of up to 3072 mel frames go to the model, every 8 mel frames give
 * one output frame of four slot values, and frames that windows share are averaged. Recording
 * models reveal the input side, fixture models give predictable voices, and fault-injecting ones
 * drive the error paths. A diarizer has to be initialized before it can process, which
 * diarizerOver takes care of.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MediaIOTestSupport/AudioFixtures.h"
#include "Diarizer/DiarizerTimeline/DiarizerTimelineError.h"
#include "Diarizer/Sortformer/OfflineSortformerDiarizer.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "Foundation/URL.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "OfflineSortformerTestCase.h"
#include "SortformerTestAudio.h"

namespace sonarelle::testing {
namespace {

constexpr int kMel = 128;
constexpr int kSlots = 4;

// Samples that give exactly `melFrames` mel frames: (count + 112) / 160 + 1.
std::size_t samplesFor(int melFrames) { return static_cast<std::size_t>(melFrames - 1) * 160 - 112; }

// The fixed seed makes the samples the same on every run. Noise, unlike silence or a steady tone,
// also makes the mel frames differ from each other, so comparing one frame is enough to tell where
// a window began.
std::vector<float> noise(std::size_t count) {
  std::mt19937 engine(7);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> samples(count);
  for (float& sample : samples) sample = uniform(engine);
  return samples;
}

// Returns a diarizer already initialized with `model`, so a test can call processComplete at once.
// The same config goes to the diarizer and to the models, which keeps their window geometry in
// step.
std::shared_ptr<OfflineSortformerDiarizer> diarizerOver(
    std::shared_ptr<platform::MLModel> model,
    const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1(),
    const std::optional<DiarizerTimelineConfig>& timelineConfig = std::nullopt) {
  auto diarizer = std::make_shared<OfflineSortformerDiarizer>(config, timelineConfig);
  diarizer->initialize(offlineModelsOver(std::move(model), config));
  return diarizer;
}

// Averaging is pairwise and in window order, so the newest window weighs one half: mean(mean(0,
// 0), 1) is 0.5, not a third. Expected values must nest the calls in the same order.
float mean(float a, float b) { return (a + b) * 0.5f; }

// With an overlap of 100 output frames the hop is 384 - 100 = 284 output frames, or 284 × 8 = 2272
// mel frames. 960000 samples give 6001 mel frames, so windows start at 0, 2272 and 4544, and the
// last has 6001 - 4544 = 1457 valid frames. A window that is not full ends the run, which is why
// 3071 mel frames need one window and 3072 need two.
TEST(OfflineSortformerDiarizerTests, WindowsStartEveryHopAndMergeByAveragingWhatTheyShare) {
  const float c0 = OfflineWindowRecorder::constantOf(0);
  const float c1 = OfflineWindowRecorder::constantOf(1);
  const float c2 = OfflineWindowRecorder::constantOf(2);
  const float c3 = OfflineWindowRecorder::constantOf(3);
  const float c4 = OfflineWindowRecorder::constantOf(4);
  struct Window {
    int start;  // mel frame
    int valid;  // mel frames
  };
  struct Run {
    int from;  // output frames [from, to) hold `value` in every slot
    int to;
    float value;
  };
  struct Row {
    const char* label;
    int overlap;
    std::size_t samples;
    std::vector<Window> windows;
    std::int64_t outputFrames;
    std::vector<Run> merged;
  };
  // The hop is one output frame (8 mel frames) here, so windows 0 to 4 cover frames 0–383, 1–384,
  // 2–385, 3–386 and 4–387. Frames 4 to 383 lie in all five, and a frame outside that range
  // averages just the windows that reach it.
  const std::vector<Run> oneFrameHop = {
      {0, 1, c0},
      {1, 2, mean(c0, c1)},
      {2, 3, mean(mean(c0, c1), c2)},
      {3, 4, mean(mean(mean(c0, c1), c2), c3)},
      {4, 384, mean(mean(mean(mean(c0, c1), c2), c3), c4)},
      {384, 385, mean(mean(mean(c1, c2), c3), c4)},
      {385, 386, mean(mean(c2, c3), c4)},
      {386, 387, mean(c3, c4)},
      {387, 388, c4}};
  const std::vector<Window> oneFrameHopWindows = {
      {0, 3072}, {8, 3072}, {16, 3072}, {24, 3072}, {32, 3068}};
  // Overlaps outside 0 to 383 are brought back into range: -5 must behave like 0, and both 384 and
  // 1000 must still advance by one output frame, since a hop of zero would never finish. In the
  // 3072 row the second window has 800 mel frames, which are output frames 284 to 383, so it adds
  // no new frame.
  const Row rows[] = {
      {"60 s: three windows",
       100,
       960000,
       {{0, 3072}, {2272, 3072}, {4544, 1457}},
       751,
       {{0, 284, c0},
        {284, 384, mean(c0, c1)},
        {384, 568, c1},
        {568, 668, mean(c1, c2)},
        {668, 751, c2}}},
      {"3071 mel frames: one window", 100, samplesFor(3071), {{0, 3071}}, 384, {{0, 384, c0}}},
      {"3072 mel frames: a second window that only averages",
       100,
       samplesFor(3072),
       {{0, 3072}, {2272, 800}},
       384,
       {{0, 284, c0}, {284, 384, mean(c0, c1)}}},
      {"overlap 0: abutting windows",
       0,
       960000,
       {{0, 3072}, {3072, 2929}},
       751,
       {{0, 384, c0}, {384, 751, c1}}},
      {"overlap -5: abutting windows",
       -5,
       960000,
       {{0, 3072}, {3072, 2929}},
       751,
       {{0, 384, c0}, {384, 751, c1}}},
      {"overlap 384: a hop of one output frame", 384, samplesFor(3100), oneFrameHopWindows, 388,
       oneFrameHop},
      {"overlap 1000: a hop of one output frame", 1000, samplesFor(3100), oneFrameHopWindows, 388,
       oneFrameHop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::vector<float> samples = noise(row.samples);
    const AudioMelSpectrogram::FlatResult mel = offlineMel(samples);
    auto recorder = std::make_shared<OfflineWindowRecorder>();
    const platform::LogCapture capture;
    const auto timeline =
        diarizerOver(recorder, OfflineSortformerConfig(ModelPrecision::fp16, row.overlap))
            ->processComplete(samples, std::nullopt);

    const std::vector<OfflineWindowRecorder::Window> seen = recorder->windows();
    ASSERT_EQ(seen.size(), row.windows.size());
    for (std::size_t n = 0; n < seen.size(); ++n) {
      SCOPED_TRACE("window " + std::to_string(n));
      const Window& expected = row.windows[n];
      EXPECT_EQ(seen[n].melLength, expected.valid);
      // The spectrogram is stored frame by frame, so frame `index` starts at index × 128.
      // Comparing the first and the last valid frame pins both ends of the window.
      const auto frame = [&](int index) {
        const auto begin = mel.mel.begin() + static_cast<std::ptrdiff_t>(index) * kMel;
        return std::vector<float>(begin, begin + kMel);
      };
      EXPECT_EQ(seen[n].firstFrame, frame(expected.start));
      EXPECT_EQ(seen[n].lastFrame, frame(expected.start + expected.valid - 1));
    }

    EXPECT_EQ(timeline->numFrames(), row.outputFrames);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    const std::vector<float> merged = timeline->finalizedPredictions();
    ASSERT_EQ(merged.size(), static_cast<std::size_t>(row.outputFrames) * kSlots);
    for (const Run& run : row.merged) {
      for (int f = run.from; f < run.to; ++f) {
        for (int k = 0; k < kSlots; ++k) {
          ASSERT_FLOAT_EQ(merged[static_cast<std::size_t>(f * kSlots + k)], run.value)
              << "frame " << f << " slot " << k;
        }
      }
    }
    EXPECT_EQ(messagesOf(capture, "OfflineSortformerDiarizer"),
              std::vector<std::string>{"Offline diarization: " + std::to_string(seen.size()) +
                                       " window(s), " + std::to_string(row.outputFrames) +
                                       " frames"});
  }
}

// Three voices over three windows of 60 s: A and B take turns in both overlaps, C speaks only
// outside window 1, so every slot a window sees in the overlap has a partner to match.
const std::vector<VoiceStretch>& threeVoices() {
  static const std::vector<VoiceStretch> stretches = {
      {0, 1.0, 7.0},   {2, 8.0, 14.0},  {1, 15.0, 21.0},  // window 0 alone
      {0, 23.5, 26.5}, {1, 27.5, 30.0},                   // overlap 1: 22.72 … 30.72 s
      {0, 32.0, 37.0}, {1, 39.0, 44.0},                   // window 1 alone
      {0, 46.0, 49.0}, {1, 50.0, 53.0},                   // overlap 2: 45.44 … 53.44 s
      {2, 54.5, 59.0},                                    // window 2 alone
  };
  return stretches;
}

TEST(OfflineSortformerDiarizerTests, StitchingKeepsEachVoiceInOneSlotAcrossPermutedWindows) {
  const std::vector<float> samples = voiceAudio(60.0, threeVoices());
  constexpr float kDamping = 0.8f;
  // The wrapped model gives the voices in slots that change from window to window, and damps the
  // values by an amount that depends on the window. Slots therefore have to be matched through the
  // overlaps, and the averaged values show which windows went into them.
  const auto timeline = diarizerOver(rotatingSlots(offlineFixtureModel(), kDamping))
                            ->processComplete(samples, std::nullopt);

  // Segments: voice k in slot k, every boundary within a frame of the truth, all finalized.
  const std::vector<SlotSegment> segments = finalizedSegments(*timeline);
  std::vector<VoiceStretch> bySlot = threeVoices();
  // Segments are expected slot by slot and in time order within a slot. The stable sort keeps the
  // time order of equal voices; an ordinary sort could swap them and pair segments with the wrong
  // stretch.
  std::stable_sort(bySlot.begin(), bySlot.end(),
                   [](const VoiceStretch& a, const VoiceStretch& b) { return a.voice < b.voice; });
  ASSERT_EQ(segments.size(), bySlot.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(segments[i].slot, bySlot[i].voice);
    EXPECT_NEAR(segments[i].start, frameAt(bySlot[i].start), 1);
    EXPECT_NEAR(segments[i].end, frameAt(bySlot[i].end), 1);
  }
  EXPECT_TRUE(tentativeSegments(*timeline).empty());
  EXPECT_EQ(timeline->numFrames(), 751);

  // The numbers: each window as the plain model gives it, damped, back in its own slots, the
  // overlaps the mean of both windows. Even the slots silent in an overlap are matched: the
  // voices leak a little into the other band groups, the same in both windows.
  const AudioMelSpectrogram::FlatResult mel = offlineMel(samples);
  OfflineSortformerModels plain = offlineModelsOver(offlineFixtureModel());
  const int starts[3] = {0, 2272, 4544};
  std::vector<float> expected(751u * kSlots);
  std::vector<bool> covered(751, false);
  for (int n = 0; n < 3; ++n) {
    // The last window is short: 6001 - 4544 = 1457 mel frames, which round up to (1457 + 7) / 8 =
    // 183 output frames, and 568 + 183 = 751 reaches exactly the end.
    const int valid = std::min(3072, mel.melLength - starts[n]);
    const std::vector<float> window = plain.runOffline(
        std::span(mel.mel).subspan(static_cast<std::size_t>(starts[n]) * kMel), valid);
    for (int i = 0; i < (valid + 7) / 8; ++i) {
      const int frame = starts[n] / 8 + i;
      for (int k = 0; k < kSlots; ++k) {
        const float value = dampedBy(window[static_cast<std::size_t>(i * kSlots + k)], kDamping, n);
        float& target = expected[static_cast<std::size_t>(frame * kSlots + k)];
        // The first window to reach a frame sets it and a later one is averaged in. Averaging with
        // the initial zero instead would halve frames that one window covers alone.
        target = covered[static_cast<std::size_t>(frame)] ? mean(target, value) : value;
      }
      // Set only after all four slots are done; set inside the slot loop, it would make slots 1 to
      // 3 average with zero on a frame's first visit.
      covered[static_cast<std::size_t>(frame)] = true;
    }
  }
  const std::vector<float> merged = timeline->finalizedPredictions();
  ASSERT_EQ(merged.size(), expected.size());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    ASSERT_FLOAT_EQ(merged[i], expected[i]) << "frame " << i / kSlots << " slot " << i % kSlots;
  }
  // In an overlap the two windows disagree, and the result lies halfway.
  const std::size_t a = static_cast<std::size_t>(frameAt(25.0)) * kSlots;
  EXPECT_GT(merged[a], 0.6f);
  EXPECT_LT(merged[a], 0.95f);
}

// 10 s of audio give 1001 mel frames and (1001 + 7) / 8 = 126 output frames, or 504 values. A
// timeline with two slots reads the same 504 values as 252 frames. Three slots would also divide
// 504, so the failing case at the end uses 9.6 s, whose 121 × 4 = 484 values leave a remainder.
TEST(OfflineSortformerDiarizerTests, TheCallersTimelineConfigurationIsUsedAsGiven) {
  const std::vector<float> samples = voiceAudio(10.0, {{0, 2.0, 5.0}});
  DiarizerTimelineConfig padded(4, 0.08f, 0.5f, 0.5f, 2, 3);
  struct Row {
    const char* label;
    std::optional<DiarizerTimelineConfig> given;
    DiarizerTimelineConfig expected;
    std::int64_t frames;
  };
  const Row rows[] = {
      {"none", std::nullopt, DiarizerTimelineConfig::defaultConfig(4, 0.08f), 126},
      {"padded segments", padded, padded, 126},
      {"two slots", DiarizerTimelineConfig(2, 0.08f), DiarizerTimelineConfig(2, 0.08f), 252},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto timeline = diarizerOver(offlineFixtureModel(), OfflineSortformerConfig::offlineV2_1(),
                                       row.given)
                              ->processComplete(samples, std::nullopt);
    EXPECT_EQ(timeline->config(), row.expected);
    EXPECT_EQ(timeline->numFrames(), row.frames);
  }
  const auto timeline = diarizerOver(offlineFixtureModel(), OfflineSortformerConfig::offlineV2_1(),
                                     padded)
                            ->processComplete(samples, std::nullopt);
  const std::vector<SlotSegment> segments = finalizedSegments(*timeline);
  ASSERT_EQ(segments.size(), 1u);
  // The configuration's 2 and 3 widen the segment: it starts two frames before the voice and ends
  // three after it.
  EXPECT_NEAR(segments[0].start, frameAt(2.0) - 2, 1);
  EXPECT_NEAR(segments[0].end, frameAt(5.0) + 3, 1);
  // 121 frames of four values do not divide into three slots.
  EXPECT_THROW(diarizerOver(offlineFixtureModel(), OfflineSortformerConfig::offlineV2_1(),
                            DiarizerTimelineConfig(3, 0.08f))
                   ->processComplete(voiceAudio(9.6, {}), std::nullopt),
               DiarizerTimelineError);
}

// 48000 samples count as 16 kHz when no rate is given and make 301 mel frames. Declared as 48 kHz
// they last one second, become 16000 samples and make 101. Empty input must give an empty timeline
// without a model call, with or without a rate.
TEST(OfflineSortformerDiarizerTests, EmptyAudioRunsNoModelAndOtherRatesAreConverted) {
  const std::vector<float> samples = noise(48000);
  struct Row {
    const char* label;
    std::vector<float> samples;
    std::optional<double> rate;
    std::vector<int> melLengths;  // of each window the model saw
  };
  const Row rows[] = {
      {"no samples", {}, std::nullopt, {}},
      {"no samples at 48 kHz", {}, 48000.0, {}},
      {"no rate", samples, std::nullopt, {301}},
      {"16 kHz", samples, 16000.0, {301}},
      {"48 kHz", samples, 48000.0, {101}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto recorder = std::make_shared<OfflineWindowRecorder>();
    const auto timeline = diarizerOver(recorder)->processComplete(row.samples, row.rate);
    std::vector<int> melLengths;
    for (const auto& window : recorder->windows()) melLengths.push_back(window.melLength);
    EXPECT_EQ(melLengths, row.melLengths);
    EXPECT_EQ(timeline->numFrames(), row.melLengths.empty() ? 0 : (row.melLengths[0] + 7) / 8);
    if (row.melLengths.empty()) {
      EXPECT_TRUE(timeline->speakers().empty());
    }
    if (row.rate == 16000.0) {
      const AudioMelSpectrogram::FlatResult mel = offlineMel(samples);
      EXPECT_EQ(recorder->windows()[0].firstFrame,
                std::vector<float>(mel.mel.begin(), mel.mel.begin() + kMel));
    }
  }
}

TEST(OfflineSortformerDiarizerTests, TheFileFormReadsAWav) {
  const std::vector<float> samples = voiceAudio(6.0, {{0, 1.0, 2.5}, {1, 3.0, 5.0}});
  const platform::testing::TemporaryDirectory directory;
  const std::filesystem::path path = directory / "meeting.wav";
  // Written as 32-bit float mono at 16 kHz, so the file holds the exact samples and both paths can
  // be compared for equality.
  platform::testing::writeFile(
      path, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                         platform::testing::dataChunkFloat(samples)}));
  const auto diarizer = diarizerOver(offlineFixtureModel());
  const auto fromFile = diarizer->processComplete(platform::URL::fileURL(path));
  const auto fromSamples = diarizer->processComplete(samples, std::nullopt);
  EXPECT_EQ(fromFile->finalizedPredictions(), fromSamples->finalizedPredictions());
  EXPECT_EQ(finalizedSegments(*fromFile).size(), 2u);
  EXPECT_THROW(diarizer->processComplete(platform::URL::fileURL(directory / "missing.wav")),
               platform::Error);
}

// Returns the message of the SortformerError that `body` throws, or "no error" if it returns.
// Another exception type is not caught here and fails the calling test.
std::string descriptionOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const SortformerError& error) {
    return error.errorDescription();
  }
  return "no error";
}

// 40 s of audio give 4001 mel frames and thus two windows, at 0 and 2272, so a fault on the second
// model call strikes after one window has already been processed.
TEST(OfflineSortformerDiarizerTests, ErrorsNameTheirCauseAndLeaveTheDiarizerUsable) {
  const std::vector<float> samples = voiceAudio(40.0, {{0, 2.0, 5.0}, {1, 24.0, 28.0}});
  OfflineSortformerDiarizer fresh;
  EXPECT_FALSE(fresh.isAvailable());
  EXPECT_EQ(descriptionOf([&] { fresh.processComplete(samples, std::nullopt); }),
            "Sortformer diarizer not initialized. Call initialize() first.");

  const platform::testing::TemporaryDirectory directory;
  OfflineSortformerFixtureOptions shortOutput;
  shortOutput.outputFrames = 383;
  OfflineSortformerFixtureOptions renamed;
  renamed.outputName = "speaker_probs";
  const std::pair<OfflineSortformerFixtureOptions, const char*> faulty[] = {
      {shortOutput, "Inference failed: speaker_preds holds 1532 values; at least 1536 expected"},
      {renamed, "Inference failed: Missing speaker_preds"},
  };
  for (const auto& [options, text] : faulty) {
    SCOPED_TRACE(text);
    const auto diarizer = diarizerOver(
        loadOfflineSortformerFixtureModels(directory / options.outputName,
                                           OfflineSortformerConfig::offlineV2_1(), options)
            .mainModel());
    EXPECT_EQ(descriptionOf([&] { diarizer->processComplete(samples, std::nullopt); }), text);
  }

  // A failure in the second window reaches the caller; the next call runs as usual.
  const auto expected =
      diarizerOver(offlineFixtureModel())->processComplete(samples, std::nullopt);
  auto failing = std::make_shared<platform::FaultInjectingModel>(offlineFixtureModel());
  failing->failOnCall(2);
  const auto diarizer = diarizerOver(failing);
  EXPECT_THROW(diarizer->processComplete(samples, std::nullopt), platform::MLModelError);
  // Exactly two calls: the failed window is not retried, and nothing runs after it.
  EXPECT_EQ(failing->callCount(), 2);
  EXPECT_EQ(diarizer->processComplete(samples, std::nullopt)->finalizedPredictions(),
            expected->finalizedPredictions());

  // A failed load keeps the models there were.
  EXPECT_THROW(diarizer->initialize(directory / "missing.mlmodelc"), platform::MLModelError);
  EXPECT_TRUE(diarizer->isAvailable());
  EXPECT_EQ(diarizer->processComplete(samples, std::nullopt)->finalizedPredictions(),
            expected->finalizedPredictions());

  // Loading a package replaces them.
  const std::filesystem::path package =
      writeOfflineSortformerFixtureModel(directory / "offline.mlpackage");
  OfflineSortformerDiarizer loaded;
  loaded.initialize(package, platform::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(loaded.isAvailable());
  EXPECT_EQ(loaded.processComplete(samples, std::nullopt)->finalizedPredictions(),
            expected->finalizedPredictions());
}

// One diarizer is shared by two processing threads and a third that keeps replacing its models
// with the same set, so a result that differs from the single-threaded one points to interference.
// The recordings need two windows (3501 mel frames) and one (1201), so the threads work on
// different amounts of data.
TEST(OfflineSortformerDiarizerTests, ConcurrentCallsAndReinitialisationGiveTheSingleThreadedResults) {
  const std::vector<std::vector<float>> recordings = {
      voiceAudio(35.0, {{0, 2.0, 5.0}, {1, 24.0, 28.0}}),
      voiceAudio(12.0, {{2, 1.0, 4.0}, {3, 6.0, 9.0}})};
  OfflineSortformerDiarizer diarizer;
  const OfflineSortformerModels models = offlineModelsOver(offlineFixtureModel());
  diarizer.initialize(models);
  std::vector<std::vector<float>> expected;
  for (const auto& recording : recordings) {
    expected.push_back(diarizer.processComplete(recording, std::nullopt)->finalizedPredictions());
  }

  constexpr int kRounds = 4;
  // Each worker writes only its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> mismatches(recordings.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < recordings.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const auto timeline = diarizer.processComplete(recordings[t], std::nullopt);
        if (timeline->finalizedPredictions() != expected[t]) ++mismatches[t];
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 2 * kRounds; ++round) {
      diarizer.initialize(models);
      EXPECT_TRUE(diarizer.isAvailable());
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(recordings.size(), 0));
}

}  // namespace
}  // namespace sonarelle::testing
