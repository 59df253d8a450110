// The streaming unified recogniser over the scripted networks of UnifiedFixtures.h: window
// planning, held right-context frames, timings, finishing, vocabulary segments, loading, and
// stopping or failing at any point.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedStreamingWindower.h"
#include "Logging/LogCapture.h"
#include "Shared/AppLogger.h"
#include "StreamingThreads.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"
#include "UnifiedFixtures.h"

namespace {

using sonarelle::StreamingUnifiedAsrManager;
using sonarelle::TokenTiming;
using sonarelle::UnifiedConfig;
using sonarelle::UnifiedEncoderPrecision;
using sonarelle::UnifiedStreamingWindower;
using namespace sonarelle::testing;
namespace fs = std::filesystem;

// The first window needs chunk plus right frames, and each later one a further chunk: for 7/1 that
// is 8 * 1280 = 10240 samples, then 7 * 1280 = 8960 more. The right frames serve only as context
// in a regular window; a later window decodes them.
TEST(UnifiedStreamingWindowerTests, FirstWindowAfterChunkAndRightThenOneEveryChunk) {
  struct Case {
    int chunk, right;
    std::int64_t first, every;
  };
  for (const Case& c : std::vector<Case>{{13, 13, 33280, 16640}, {7, 7, 17920, 8960}, {2, 2, 5120, 2560}, {7, 1, 10240, 8960}}) {
    SCOPED_TRACE(testing::Message() << c.chunk << "/" << c.right);
    UnifiedStreamingWindower windower(englishConfig(c.chunk, c.right));
    // One sample short gives no window, and asking early must not change the plan: the next call
    // still gets the first window from sample 0.
    EXPECT_EQ(windower.nextWindow(c.first - 1, false), std::nullopt);
    const auto first = windower.nextWindow(c.first, false);
    ASSERT_TRUE(first);
    // The values are the window's start and end sample, its start frame, and the right frames it
    // holds back.
    EXPECT_EQ(*first, (UnifiedStreamingWindower::WindowPlan{0, c.first, 0, c.right}));
    EXPECT_EQ(windower.nextWindow(c.first + c.every - 1, false), std::nullopt);
    std::int64_t end = c.first;
    for (int k = 0; k < 200; ++k) {
      end += c.every;
      const auto next = windower.nextWindow(end, false);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->endSample, end);
      // Once the end lies further on than windowSamples(), the window slides instead of growing
      // from 0. The start is rounded up to a frame boundary so that startFrame is exact: 1281
      // would become 2560.
      const std::int64_t start = std::max<std::int64_t>(0, end - englishConfig(c.chunk, c.right).windowSamples());
      EXPECT_EQ(next->startSample, (start + 1279) / 1280 * 1280);
      EXPECT_EQ(next->startFrame, next->startSample / 1280);
    }
    // Planning does not count frames as decoded, so all the windows planned above leave this at 0.
    EXPECT_EQ(windower.decodedFrames, 0);
  }
}

TEST(UnifiedStreamingWindowerTests, FinalWindowTakesTheRestOnce) {
  UnifiedStreamingWindower windower(englishConfig(13, 13));
  EXPECT_EQ(windower.nextWindow(0, true), std::nullopt);  // no audio: nothing, and not finished
  EXPECT_FALSE(windower.finalFlushEmitted);
  // Less than a first window: one final window over all of it, holding nothing back.
  EXPECT_EQ(windower.nextWindow(1000, true), (UnifiedStreamingWindower::WindowPlan{0, 1000, 0, 0}));
  // A final window has already been given, so no further one comes, even with far more audio.
  EXPECT_EQ(windower.nextWindow(100000, true), std::nullopt);

  UnifiedStreamingWindower exact(englishConfig(13, 13));
  ASSERT_TRUE(exact.nextWindow(33280, false));
  // The audio ends where the last window ended: the final window spans it again.
  EXPECT_EQ(exact.nextWindow(33280, true), (UnifiedStreamingWindower::WindowPlan{0, 33280, 0, 0}));

  UnifiedStreamingWindower longer(englishConfig(13, 13));
  ASSERT_TRUE(longer.nextWindow(33280, false));
  // Two chunks more than planned: a regular window first, then the final one.
  EXPECT_EQ(longer.nextWindow(33280 + 16640 + 5, true), (UnifiedStreamingWindower::WindowPlan{0, 49920, 0, 13}));
  EXPECT_EQ(longer.nextWindow(33280 + 16640 + 5, true), (UnifiedStreamingWindower::WindowPlan{0, 49925, 0, 0}));
  EXPECT_TRUE(longer.finalFlushEmitted);
}

// Gives each test a model folder on disk and scripted networks that stand in for the models and
// record their loads and calls. Console mirroring is a global switch, so the destructor turns it
// back on for the tests that follow.
class StreamingUnifiedTests : public ::testing::Test {
 protected:
  StreamingUnifiedTests() {
    sonarelle::AppLogger::setMirrorsToConsole(false);
    writeUnifiedFolder(folder_.path());
  }
  ~StreamingUnifiedTests() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  // Returns a manager already loaded from the fixture's folder. Without a configuration the
  // manager receives a null pointer.
  std::unique_ptr<StreamingUnifiedAsrManager> loaded(const UnifiedConfig& config,
                                                     UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8,
                                                     std::shared_ptr<platform::MLModelConfiguration> configuration = nullptr) {
    auto manager = std::make_unique<StreamingUnifiedAsrManager>(std::move(configuration), config, precision);
    manager->loadModels(folder_.path());
    return manager;
  }

  // Appends `audio` in pieces of `piece` samples, processing after each when `processEach`.
  static void feed(StreamingUnifiedAsrManager& manager, const std::vector<float>& audio, std::size_t piece, bool processEach) {
    // The last piece may be shorter than the others, hence the min.
    for (std::size_t at = 0; at < audio.size(); at += piece) {
      manager.appendAudio(*bufferOf(audio.data() + at, std::min(piece, audio.size() - at)));
      if (processEach) manager.processBufferedAudio();
    }
    // With processEach off, this single call has to work through all the windows the audio allows;
    // with it on, no new audio has come since the last call.
    manager.processBufferedAudio();
  }

  // Counts the calls of every manager in the test, because they share networks_.
  int encoderCalls() const { return static_cast<int>(networks_.encoderCalls().size()); }

  platform::testing::TemporaryDirectory folder_;
  UnifiedNetworks networks_;
};

TEST_F(StreamingUnifiedTests, BurstsBecomeTimedWordsAtTheirGlobalFrames) {
  auto manager = loaded(englishConfig(13, 13));
  std::vector<std::string> partials;
  manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  // A burst is a start frame and a length. The scripted networks give a word token on its first
  // frame and a suffix on the frame after it, so {10, 2} yields tokens at 10 and 12.
  feed(*manager, burstAudio(750, {{10, 2}, {100, 3}, {300, 1}, {745, 2}}), 16000, false);
  // Regular windows end at 26 + 13 * k frames, the last at 741 of 750, so the burst at 745 is out
  // of reach until finish() runs the final window.
  EXPECT_EQ(manager->getPartialTranscript(), "words words words");
  EXPECT_EQ(manager->finish(), "words words words words");
  const std::vector<TokenTiming> timings = manager->consumeTokenTimings();
  const std::vector<std::pair<int, int>> expected{{kUnifiedWord, 10}, {kUnifiedSuffix, 12}, {kUnifiedWord, 100},
                                                  {kUnifiedSuffix, 103}, {kUnifiedWord, 300}, {kUnifiedSuffix, 301},
                                                  {kUnifiedWord, 745}, {kUnifiedSuffix, 747}};
  ASSERT_EQ(timings.size(), expected.size());
  for (std::size_t i = 0; i < timings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(timings[i].tokenId, expected[i].first);
    // A frame lasts 1280 / 16000 = 0.08 s, and a token here ends one frame after it starts: frame
    // 10 gives 0.8 to 0.88.
    EXPECT_DOUBLE_EQ(timings[i].startTime, 0.08 * expected[i].second);
    EXPECT_DOUBLE_EQ(timings[i].endTime, 0.08 * expected[i].second + 0.08);
    EXPECT_EQ(timings[i].token, expected[i].first == kUnifiedWord ? " word" : "s");
    EXPECT_FLOAT_EQ(timings[i].confidence, expected[i].first == kUnifiedWord ? 0.75f : 0.25f);
  }
  // Once the token timings are taken, no word timings are left to take either.
  EXPECT_TRUE(manager->consumeWordTimings().empty());
  EXPECT_EQ(partials.back(), "words words words words");
  // The first callback already has the whole "words": both tokens of the first burst fall in one
  // window, and the callback follows the window, not the token.
  EXPECT_EQ(partials.front(), "words");
  // Full windows after the left context fills see 96 frames of audio: 769 mel frames.
  EXPECT_EQ(networks_.encoderCalls().back().melFrames, 769);
}

TEST_F(StreamingUnifiedTests, HeldRightFramesAreDecodedByTheFinalWindow) {
  auto manager = loaded(englishConfig(13, 13));
  // Windows end at 26, 39 and 52 frames; the last one holds frames 39 to 52 back.
  feed(*manager, burstAudio(52, {{45, 2}}), 52 * 1280, false);
  // All three come from the one processing call in feed().
  EXPECT_EQ(encoderCalls(), 3);
  // The burst at 45 lies in the held part, so it has been encoded but not decoded.
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_EQ(manager->finish(), "words");
  EXPECT_EQ(encoderCalls(), 4);
  const auto last = networks_.encoderCalls().back();
  // The final window covers all 52 frames again, at 8 mel frames each, and this time holds none
  // back.
  EXPECT_EQ(last.melLength, 52 * 8);
  const auto timings = manager->consumeTokenTimings();
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_DOUBLE_EQ(timings[0].startTime, 45 * 0.08);
}

TEST_F(StreamingUnifiedTests, FinishWithoutAudioOrWithLessThanOneWindow) {
  auto manager = loaded(englishConfig(13, 13));
  // An empty finish must not mark the stream as finished, or the audio that follows would be
  // ignored.
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(encoderCalls(), 0);
  // Nothing was planned, so audio still counts.
  feed(*manager, burstAudio(20, {{10, 2}}), 4000, true);
  // 20 frames are fewer than the 26 a first window needs.
  EXPECT_EQ(encoderCalls(), 0);
  EXPECT_EQ(manager->finish(), "words");
  ASSERT_EQ(encoderCalls(), 1);
  // 20 frames * 8 mel frames = 160: the final window reports only the audio there is.
  EXPECT_EQ(networks_.encoderCalls()[0].melLength, 160);

  // Finished: later audio is buffered but not transcribed until reset.
  feed(*manager, burstAudio(60, {{30, 2}}), 60 * 1280, true);
  // A second finish returns the same text without running the encoder again.
  EXPECT_EQ(manager->finish(), "words");
  EXPECT_EQ(encoderCalls(), 1);
  manager->reset();
  EXPECT_EQ(manager->getPartialTranscript(), "");
  feed(*manager, burstAudio(30, {{12, 1}}), 30 * 1280, true);
  EXPECT_EQ(manager->finish(), "words");
  const auto timings = manager->consumeTokenTimings();
  ASSERT_FALSE(timings.empty());
  // The burst at 12 is one frame long, so its suffix lands on frame 13.
  EXPECT_DOUBLE_EQ(timings.back().startTime, 13 * 0.08);  // global samples restart at 0
}

TEST_F(StreamingUnifiedTests, TwoTokensOnOneFrameClipTheFirstToItsStart) {
  // A joint that puts both tokens on one loud frame. It reads the last fed token from decoder_step
  // and answers a blank with the word, the word with the suffix, and the suffix with a blank,
  // which ends the frame.
  networks_.joint->setHandler([](const platform::MLModelDouble::Call& call) {
    const bool loud = std::as_const(*call.input.featureValue("encoder_step")->multiArrayValue())[0] > 0.5;
    const int fed = static_cast<int>(std::as_const(*call.input.featureValue("decoder_step")->multiArrayValue())[0]);
    auto id = platform::MLMultiArray::make({1}, platform::MLMultiArrayDataType::int32);
    (*id)[0] = !loud ? kUnifiedBlank : fed == kUnifiedBlank ? kUnifiedWord : fed == kUnifiedWord ? kUnifiedSuffix : kUnifiedBlank;
    return std::map<std::string, platform::MLFeatureValue>{{"token_id", platform::MLFeatureValue(id)}};
  });
  auto manager = loaded(englishConfig(7, 1));
  feed(*manager, burstAudio(40, {{20, 1}}), 40 * 1280, false);
  EXPECT_EQ(manager->finish(), "words");
  const auto timings = manager->consumeTokenTimings();
  ASSERT_EQ(timings.size(), 2u);
  // Both tokens sit on frame 20, at 20 * 0.08 = 1.6 s. The first is cut off where the second
  // starts, which leaves it no duration; the second keeps its full frame, up to 1.68.
  EXPECT_DOUBLE_EQ(timings[0].startTime, 1.6);
  EXPECT_DOUBLE_EQ(timings[0].endTime, 1.6);
  EXPECT_DOUBLE_EQ(timings[1].endTime, 1.68);
  EXPECT_EQ(timings[0].confidence, 0.0f);  // the joint gives no probability
}

TEST_F(StreamingUnifiedTests, AnyPieceSizeAndProcessingRhythmGivesTheSameResult) {
  const std::vector<float> audio = burstAudio(750, {{10, 1}, {90, 2}, {250, 1}, {251 + 20, 3}, {600, 1}, {748, 1}});
  for (const UnifiedConfig& config : {englishConfig(13, 13), englishConfig(2, 2)}) {
    SCOPED_TRACE(config.contextSuffix());
    auto reference = loaded(config);
    // The reference gets everything in one append and one processing call.
    feed(*reference, audio, audio.size(), false);
    const std::string text = reference->finish();
    const auto timings = reference->consumeTokenTimings();
    EXPECT_EQ(text, "words words words words words words");
    // 7919 and 1009 are not multiples of the 1280-sample frame, so pieces end in the middle of
    // frames.
    for (const auto& [piece, processEach] : std::vector<std::pair<std::size_t, bool>>{{1, true}, {7919, true}, {1009, false}, {1, false}}) {
      SCOPED_TRACE(testing::Message() << piece << (processEach ? " each" : " once"));
      if (piece == 1 && processEach && config.chunkFrames() == 2) continue;  // a million calls add nothing over 13/13
      auto manager = loaded(config);
      feed(*manager, audio, piece, processEach);
      EXPECT_EQ(manager->finish(), text);
      // Window boundaries must depend on the sample count alone, so the timings are compared
      // exactly, without a tolerance.
      EXPECT_EQ(manager->consumeTokenTimings(), timings);
    }
  }
}

TEST_F(StreamingUnifiedTests, AFailedWindowThrowsAndTheNextCallGoesOn) {
  const std::vector<float> audio = burstAudio(80, {{15, 1}, {60, 1}});
  // The encoder fails on window 2 (ending at frame 39) before any decoding: window 3 decodes
  // its frames, 13 to 26, with its own.
  auto encoderFailure = loaded(englishConfig(13, 13));
  // Calls count from 1, so the window ending at frame 26 passes and the next one fails.
  networks_.failingEncoderCalls = {2};
  encoderFailure->appendAudio(*bufferOf(audio.data(), 39 * 1280));
  EXPECT_EQ(thrownDescription([&] { encoderFailure->processBufferedAudio(); }), "ASR processing failed: encoder failed");
  encoderFailure->appendAudio(*bufferOf(audio.data() + 39 * 1280, audio.size() - 39 * 1280));
  encoderFailure->processBufferedAudio();
  // The burst at 15 was held back by window 1 and survives the failure of window 2, because no
  // decoding had begun on its frames.
  EXPECT_EQ(encoderFailure->finish(), "words words");
  networks_.failingEncoderCalls.clear();

  // The joint fails while window 2 decodes: its frames are lost.
  auto decoderFailure = loaded(englishConfig(13, 13));
  // Window 1 decodes only the first 13 frames, so the burst at 15 belongs to window 2.
  decoderFailure->appendAudio(*bufferOf(audio.data(), 26 * 1280));
  decoderFailure->processBufferedAudio();
  // Switched on between two windows, so the encoder succeeds and the failure comes during
  // decoding.
  networks_.withoutTokenId = true;
  decoderFailure->appendAudio(*bufferOf(audio.data() + 26 * 1280, 13 * 1280));
  EXPECT_EQ(thrownDescription([&] { decoderFailure->processBufferedAudio(); }),
            "ASR processing failed: Unified joint decision missing token_id");
  networks_.withoutTokenId = false;
  decoderFailure->appendAudio(*bufferOf(audio.data() + 39 * 1280, audio.size() - 39 * 1280));
  // Only the burst at 60 is left, and finish() still works after the failure.
  EXPECT_EQ(decoderFailure->finish(), "words");
  EXPECT_DOUBLE_EQ(decoderFailure->consumeTokenTimings().front().startTime, 60 * 0.08);
}

TEST_F(StreamingUnifiedTests, EncoderContractBreaks) {
  struct Case {
    const char* name;
    // Runs after loading, so the models load intact and only the encoder's output breaks.
    std::function<void()> breakIt;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no encoder_length", [&] { networks_.withoutEncoderLength = true; }, "ASR processing failed: Unified encoder failed to produce output"},
      {"rank 2", [&] { networks_.rank2Encoder = true; }, "ASR processing failed: Unified encoder failed to produce output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's flag, so each case has a single fault.
    networks_.withoutEncoderLength = false;
    networks_.rank2Encoder = false;
    auto manager = loaded(englishConfig(13, 13));
    c.breakIt();
    // The temporary audio vector lives until the end of this statement, so it is still valid while
    // appendAudio() runs.
    manager->appendAudio(*bufferOf(burstAudio(30, {}).data(), 30 * 1280));
    EXPECT_EQ(thrownDescription([&] { manager->processBufferedAudio(); }), c.error);
  }
  networks_.withoutEncoderLength = false;
  networks_.rank2Encoder = false;

  // Float16 output, and lengths above and below the frames present.
  networks_.float16Encoder = true;
  auto half = loaded(englishConfig(13, 13));
  feed(*half, burstAudio(60, {{20, 1}}), 60 * 1280, false);
  EXPECT_EQ(half->finish(), "words");
  networks_.float16Encoder = false;
  // A reported length beyond the frames present must not disturb the result.
  networks_.encoderLengthShift = 50;
  auto longer = loaded(englishConfig(13, 13));
  feed(*longer, burstAudio(60, {{20, 1}}), 60 * 1280, false);
  EXPECT_EQ(longer->finish(), "words");
  networks_.encoderLengthShift = -20;  // the final window's last 20 frames are never decoded
  auto shorter = loaded(englishConfig(13, 13));
  // The final window covers 60 frames but reports 40, and the regular windows decode only up to
  // 39, so the burst at 50 is reached by neither.
  feed(*shorter, burstAudio(60, {{50, 1}}), 60 * 1280, false);
  EXPECT_EQ(shorter->finish(), "");
}

TEST_F(StreamingUnifiedTests, NeedsModelsAndTokenizer) {
  StreamingUnifiedAsrManager manager(nullptr, englishConfig(13, 13), UnifiedEncoderPrecision::int8);
  manager.appendAudio(*bufferOf(burstAudio(30, {}).data(), 30 * 1280));
  // Compares with the text of a freshly thrown notInitialized error, so the test does not repeat
  // its wording.
  EXPECT_EQ(thrownDescription([&] { manager.processBufferedAudio(); }), thrownDescription([] {
              throw sonarelle::ASRError(sonarelle::ASRError::Kind::notInitialized);
            }));
  EXPECT_THROW(manager.finish(), sonarelle::ASRError);
  manager.loadModels(folder_.path());
  manager.processBufferedAudio();
  EXPECT_EQ(encoderCalls(), 1);  // the audio appended before loading was kept
  manager.cleanup();
  // cleanup() takes the manager back to the unloaded state, where processing throws.
  EXPECT_THROW(manager.processBufferedAudio(), sonarelle::ASRError);
}

TEST_F(StreamingUnifiedTests, LoadsTheContextsEncoderWithTheComputeUnitRules) {
  struct Case {
    UnifiedEncoderPrecision precision;
    // Empty means the manager is built with a null configuration.
    std::optional<platform::MLComputeUnits> given;
    std::string encoder;
    platform::MLComputeUnits units;
  };
  using Units = platform::MLComputeUnits;
  // With int8, both `all` and a missing configuration lead to CPU and Neural Engine, while an
  // explicit cpuAndGPU is kept; fp16 leaves `all` alone. The decoder and the joint stay on the CPU
  // in each case.
  const std::vector<Case> cases{
      {UnifiedEncoderPrecision::int8, Units::all, "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc", Units::cpuAndNeuralEngine},
      {UnifiedEncoderPrecision::fp16, Units::all, "parakeet_unified_encoder_streaming_70_7_1.mlmodelc", Units::all},
      {UnifiedEncoderPrecision::int8, Units::cpuAndGPU, "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc", Units::cpuAndGPU},
      {UnifiedEncoderPrecision::int8, std::nullopt, "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc", Units::cpuAndNeuralEngine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder);
    // A separate set of networks per case, so its load list holds just this manager's three loads.
    UnifiedNetworks networks;
    std::shared_ptr<platform::MLModelConfiguration> configuration;
    if (c.given) {
      configuration = std::make_shared<platform::MLModelConfiguration>();
      configuration->computeUnits = *c.given;
    }
    StreamingUnifiedAsrManager manager(configuration, englishConfig(7, 1), c.precision);
    if (configuration) {
      EXPECT_EQ(manager.mlConfiguration(), configuration);
    }
    manager.loadModels(folder_.path());
    const auto loads = networks.loads();
    ASSERT_EQ(loads.size(), 3u);
    // The file name carries the left, chunk and right frames, here 70, 7 and 1, and a suffix for
    // int8.
    EXPECT_EQ(loads[0].file, c.encoder);
    EXPECT_EQ(loads[0].units, c.units);
    EXPECT_EQ(loads[1].file, "parakeet_unified_decoder.mlmodelc");
    EXPECT_EQ(loads[1].units, Units::cpuOnly);
    EXPECT_EQ(loads[2].file, "parakeet_unified_joint_decision_single_step.mlmodelc");
    EXPECT_EQ(loads[2].units, Units::cpuOnly);
    // The latency in the name is chunk plus right: (7 + 1) * 80 ms = 640 ms.
    EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (640ms)");
  }
}

TEST_F(StreamingUnifiedTests, LogsLoadingAndAnInt8EncoderFailure) {
  // Must exist before the first load to catch its lines.
  platform::LogCapture capture;
  {
    auto manager = loaded(englishConfig(13, 13));
  }
  // Both encoder files fail, so that each precision meets its own failure.
  networks_.failingLoads = {"parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc",
                            "parakeet_unified_encoder_streaming_70_13_13.mlmodelc"};
  for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
    StreamingUnifiedAsrManager manager(nullptr, englishConfig(13, 13), precision);
    EXPECT_THROW(manager.loadModels(folder_.path()), sonarelle::ASRError);
  }
  std::vector<std::pair<platform::OSLogType, std::string>> lines;
  for (const auto& record : capture.records()) {
    // Keeps the comparison to the recogniser's own lines, whatever else logs meanwhile.
    if (record.category == "UnifiedStreaming") lines.emplace_back(record.type, record.message);
  }
  const std::string loading = "Loading Parakeet Unified 0.6B CoreML models from " + folder_.path().string() + "...";
  // Five lines in order: two from the load that succeeds, then loading and the error with its hint
  // for int8, then loading alone for fp16, where advice to switch to fp16 would be no help.
  EXPECT_EQ(lines, (std::vector<std::pair<platform::OSLogType, std::string>>{
                       {platform::OSLogType::info, loading},
                       {platform::OSLogType::info, "Parakeet Unified 0.6B models loaded (latency 2080ms)."},
                       {platform::OSLogType::info, loading},
                       {platform::OSLogType::error,
                        "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an "
                        "execution plan on any compute unit even from an intact download \u2014 retry with encoderPrecision: "
                        ".fp16 (issue #828). Underlying error: ASR processing failed: cannot load "
                        "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"},
                       {platform::OSLogType::info, loading}}));
}

TEST_F(StreamingUnifiedTests, MultilingualFamilySendsItsPrompt) {
  const UnifiedConfig config(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, true,
                             sonarelle::UnifiedModelFamily::nemotronMultilingual(sonarelle::NemotronUnifiedLanguage::de));
  auto manager = loaded(config);
  // 26 frames are just enough for one window.
  manager->appendAudio(*bufferOf(burstAudio(26, {}).data(), 26 * 1280));
  manager->processBufferedAudio();
  EXPECT_EQ(networks_.loads()[0].file, "nemotron_unified_encoder_streaming_70_13_13_int8.mlmodelc");
  ASSERT_EQ(encoderCalls(), 1);
  EXPECT_EQ(networks_.encoderCalls()[0].promptId, 9);
  EXPECT_EQ(manager->displayName(), "Nemotron Unified ASR 0.6B (de) (2080ms)");

  auto english = loaded(englishConfig(13, 13));
  english->appendAudio(*bufferOf(burstAudio(26, {}).data(), 26 * 1280));
  english->processBufferedAudio();
  // A family without a prompt must leave the input out rather than send a default.
  EXPECT_EQ(networks_.encoderCalls().back().promptId, std::nullopt);
}

// ---- Vocabulary segments ---------------------------------------------------------------------

class StreamingUnifiedVocabularyTests : public StreamingUnifiedTests {
 protected:
  // Shared with the manager, so a test can set the scripted output and read the calls received
  // after handing it over.
  std::shared_ptr<ScriptedRescoring> session_ = std::make_shared<ScriptedRescoring>();
};

TEST_F(StreamingUnifiedVocabularyTests, TextBeforeTheSessionStaysAndSegmentsWaitForFifteenSeconds) {
  auto manager = loaded(englishConfig(13, 13));
  int callbacks = 0;
  manager->setPartialTranscriptCallback([&](const std::string&) { ++callbacks; });
  const std::vector<float> audio = burstAudio(500, {{10, 1}, {60, 1}, {150, 1}, {300, 1}});
  manager->appendAudio(*bufferOf(audio.data(), 40 * 1280));
  manager->processBufferedAudio();
  // Windows end at 26 and 39, so only the first 26 frames are decoded and the burst at 10 is the
  // only text when the session starts at frame 40.
  EXPECT_EQ(manager->getPartialTranscript(), "words");
  session_->output = sonarelle::SlidingWindowRescoreOutput{"WORDS", {}, true, {"WORDS"}};
  manager->configureVocabularyBoosting(session_);
  // Ten seconds later: raw tokens, no rescoring yet.
  manager->appendAudio(*bufferOf(audio.data() + 40 * 1280, 125 * 1280));
  manager->processBufferedAudio();
  // 165 frames are in, 125 of them since the session began: 10 s, under the 15 s limit. The burst
  // at 60 therefore shows as decoded.
  EXPECT_EQ(manager->getPartialTranscript(), "words words");
  EXPECT_TRUE(session_->calls().empty());
  // Past 15 s of boosted audio: every word but the last open one is settled.
  manager->appendAudio(*bufferOf(audio.data() + 165 * 1280, 100 * 1280));
  const int before = callbacks;
  manager->processBufferedAudio();
  ASSERT_EQ(session_->calls().size(), 1u);
  // The word at 60 is settled because another word follows it; the one at 150 may still grow and
  // stays out.
  EXPECT_EQ(session_->calls()[0].text, " words");
  // 265 frames so far less the 40 before the session: the rescorer gets only audio from its own
  // start.
  EXPECT_EQ(session_->calls()[0].samples, 225u * 1280);
  // Times count from the session's start: frame 60 is 20 frames in, or 1.6 s.
  EXPECT_DOUBLE_EQ(session_->calls()[0].timings[0].startTime, 60 * 0.08 - 40 * 0.08);
  EXPECT_EQ(manager->getPartialTranscript(), "words WORDS words");
  EXPECT_EQ(callbacks, before + 2);  // the window with "▁word" at 150, and the rescoring
  manager->appendAudio(*bufferOf(audio.data() + 265 * 1280, audio.size() - 265 * 1280));
  // The words at 150 and 300 form one segment, and the script answers a segment with a single
  // "WORDS", so four bursts end as three words.
  EXPECT_EQ(manager->finish(), "words WORDS WORDS");
}

TEST_F(StreamingUnifiedVocabularyTests, ASegmentStartingBeforeTheSessionIsKeptAsDecoded) {
  auto manager = loaded(englishConfig(13, 13));
  // The burst at 45 lies in the held right frames when the session starts.
  manager->appendAudio(*bufferOf(burstAudio(52, {{45, 1}}).data(), 52 * 1280));
  manager->processBufferedAudio();
  session_->output = sonarelle::SlidingWindowRescoreOutput{"WORDS", {}, true, {}};
  // The session starts at frame 52, after the burst at 45. Its audio does not hold the burst, so
  // finish() must keep the decoded text and leave the rescorer uncalled.
  manager->configureVocabularyBoosting(session_);
  EXPECT_EQ(manager->finish(), "words");
  EXPECT_TRUE(session_->calls().empty());
}

TEST_F(StreamingUnifiedVocabularyTests, UnforcedCutKeepsTheOpenWordAndReplacementsAreTaken) {
  // One scripted token on each loud frame: "▁word", "▁a", "s".
  std::vector<int> script{kUnifiedWord, 1, kUnifiedSuffix};
  std::size_t next = 0;
  bool emitted = false;
  // The joint is asked again on the same frame after a token, so it alternates: a token, then a
  // blank that moves on to the next frame. The handler refers to locals of this test, which are
  // declared before the manager and so outlive it.
  networks_.joint->setHandler([&](const platform::MLModelDouble::Call& call) {
    const bool loud = std::as_const(*call.input.featureValue("encoder_step")->multiArrayValue())[0] > 0.5;
    auto id = platform::MLMultiArray::make({1}, platform::MLMultiArrayDataType::int32);
    (*id)[0] = kUnifiedBlank;
    if (loud && !emitted && next < script.size()) {
      (*id)[0] = script[next++];
      emitted = true;
    } else {
      emitted = false;
    }
    return std::map<std::string, platform::MLFeatureValue>{{"token_id", platform::MLFeatureValue(id)}};
  });
  auto manager = loaded(englishConfig(13, 13));
  manager->configureVocabularyBoosting(session_);
  // The two results differ in their flag: only the one marked true may be reported as a
  // replacement.
  const sonarelle::RescoringResult kept{"word", 0.2f, std::string("Word"), 0.9f, true, "scripted"};
  const sonarelle::RescoringResult refused{"a", 0.2f, std::string("A"), 0.3f, false, "scripted"};
  // The false flag says the text is unchanged, so the decoded words stay and no extra callback is
  // due.
  session_->output = sonarelle::SlidingWindowRescoreOutput{"word", {kept, refused}, false, {}};
  int callbacks = 0;
  manager->setPartialTranscriptCallback([&](const std::string&) { ++callbacks; });
  feed(*manager, burstAudio(200, {{20, 1}, {40, 1}, {60, 1}}), 200 * 1280, false);
  ASSERT_EQ(session_->calls().size(), 1u);
  // "▁a" and "s" form the word that is still open, so the cut stops before it.
  EXPECT_EQ(session_->calls()[0].text, " word");
  EXPECT_EQ(callbacks, 3);  // one per window with a token; the unchanged rescoring adds none
  EXPECT_EQ(manager->consumeVocabularyReplacements(), (std::vector<sonarelle::RescoringResult>{kept}));
  EXPECT_EQ(manager->finish(), "word as");
  ASSERT_EQ(session_->calls().size(), 2u);
  EXPECT_EQ(session_->calls()[1].text, " as");
  // Audio is kept from a second before the first unsettled token ("▁a" at 3.2 s).
  EXPECT_EQ(session_->calls()[1].samples, 200u * 1280 - 35200);
  // Counted from the start of the kept audio: 3.2 - 2.2 = 1.0.
  EXPECT_DOUBLE_EQ(session_->calls()[1].timings[0].startTime, 1.0);
}

TEST_F(StreamingUnifiedVocabularyTests, ResetKeepsTheSession) {
  auto manager = loaded(englishConfig(13, 13));
  manager->configureVocabularyBoosting(session_);
  // 60 frames are 4.8 s, too short for a regular cut, so each finish() makes the one call of its
  // run.
  feed(*manager, burstAudio(60, {{20, 1}}), 60 * 1280, false);
  EXPECT_EQ(manager->finish(), "words");
  manager->reset();
  feed(*manager, burstAudio(60, {{30, 1}}), 60 * 1280, false);
  EXPECT_EQ(manager->finish(), "words");
  ASSERT_EQ(session_->calls().size(), 2u);
  // The second run counts from 0 again; an offset left over from the first would shift this time.
  EXPECT_DOUBLE_EQ(session_->calls()[1].timings[0].startTime, 30 * 0.08);
}

// ---- Stopping and threads --------------------------------------------------------------------

TEST_F(StreamingUnifiedTests, ResetFinishAndCleanupWaitForAHeldWindow) {
  for (const char* stop : {"reset", "finish", "cleanup"}) {
    SCOPED_TRACE(stop);
    auto manager = loaded(englishConfig(13, 13));
    const std::vector<float> audio = burstAudio(80, {{15, 1}, {60, 1}});
    manager->appendAudio(*bufferOf(audio.data(), 39 * 1280));
    // The windows ending at 26 and 39 run before the gate closes, and the second of them decodes
    // the burst at 15.
    manager->processBufferedAudio();
    networks_.gate.close();
    const int waitingBefore = encoderCalls();
    std::thread processing([&] {
      // 13 more frames make one window, whose encoder call blocks on the gate.
      manager->appendAudio(*bufferOf(audio.data() + 39 * 1280, 13 * 1280));
      manager->processBufferedAudio();
    });
    // Waits until the encoder is really holding the window; otherwise the stopper could get in
    // first and the test would prove nothing.
    networks_.gate.awaitWaiting(1);
    // Audio still goes in while the encoder holds the window.
    manager->appendAudio(*bufferOf(audio.data() + 52 * 1280, audio.size() - 52 * 1280));
    std::promise<std::string> stopped;
    std::thread stopper([&] {
      if (std::string(stop) == "reset") manager->reset();
      if (std::string(stop) == "cleanup") manager->cleanup();
      stopped.set_value(std::string(stop) == "finish" ? manager->finish() : "");
    });
    auto result = stopped.get_future();
    // The stop must still be blocked. A stopper thread that starts late also times out here, so a
    // slow machine cannot fail this check.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    networks_.gate.open();
    processing.join();
    stopper.join();
    const std::string text = result.get();
    EXPECT_GT(encoderCalls(), waitingBefore);
    if (std::string(stop) == "finish") {
      // Includes the burst at 60, which was appended while the window was held.
      EXPECT_EQ(text, "words words");
    }
    if (std::string(stop) == "reset") {
      EXPECT_EQ(manager->getPartialTranscript(), "");
      // Neither the held window nor the audio appended meanwhile may show up after the reset.
      EXPECT_EQ(manager->finish(), "");
    }
    if (std::string(stop) == "cleanup") {
      EXPECT_THROW(manager->finish(), sonarelle::ASRError);
    }
  }
}

TEST_F(StreamingUnifiedTests, AppendingWhileProcessing) {
  const std::vector<float> audio = burstAudio(300, {{20, 1}, {100, 2}, {200, 1}});
  auto reference = loaded(englishConfig(7, 7));
  feed(*reference, audio, audio.size(), false);
  const std::string expected = reference->finish();
  auto manager = loaded(englishConfig(7, 7));
  // The reader takes token timings away while processing runs, so only the text can be compared at
  // the end.
  runCaptureProcessingAndReader(
      *manager,
      [&] {
        // 3001 samples do not line up with the 1280-sample frames, so appends end at uneven points
        // within them.
        for (std::size_t at = 0; at < audio.size(); at += 3001) {
          manager->appendAudio(*bufferOf(audio.data() + at, std::min<std::size_t>(3001, audio.size() - at)));
        }
      },
      [&] { (void)manager->consumeTokenTimings(); });
  EXPECT_EQ(manager->finish(), expected);
}

}  // namespace
