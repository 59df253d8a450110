// The unified offline recogniser over the scripted networks of UnifiedFixtures.h: 15 s windows
// with 2 s overlap merged into one sequence, timings, confidence, vocabulary and the streaming
// interface.
#include <gtest/gtest.h>

#include "ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedBatchLayout.h"
#include "Logging/LogCapture.h"
#include "Shared/AppLogger.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"
#include "UnifiedFixtures.h"

namespace {

using sonarelle::TokenTiming;
using sonarelle::UnifiedAsrManager;
using sonarelle::UnifiedBatchLayout;
using sonarelle::UnifiedConfig;
using sonarelle::UnifiedEncoderPrecision;
using namespace sonarelle::testing;

// The 15 s input of 240,000 samples is 187.5 encoder frames of 1,280 samples, so a window is cut
// to 187 whole frames: 187 * 1280 = 239,360. The stride is what remains after the 32,000 sample
// (25 frame) overlap, 162 frames. Because both are whole frames, each window start maps to an
// exact global frame.
TEST(UnifiedBatchLayoutTests, WindowStarts) {
  const UnifiedBatchLayout layout(englishConfig(13, 13));
  EXPECT_EQ(layout.windowSamples(), 239360);
  EXPECT_EQ(layout.overlapSamples(), 32000);
  EXPECT_EQ(layout.strideSamples(), 207360);
  // A further window starts only when the one before it does not reach the end of the audio.
  // 446,720 is 207,360 + 239,360, so two windows cover it exactly, and one more sample brings in a
  // third at 414,720. No samples give no windows, not one empty window.
  const std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> cases{
      {0, {}},           {1, {0}},
      {239360, {0}},     {240000, {0, 207360}},
      {446720, {0, 207360}}, {446721, {0, 207360, 414720}},
  };
  for (const auto& [samples, starts] : cases) EXPECT_EQ(layout.chunkStarts(samples), starts) << samples;
}

// A timing runs one frame from its token's frame, cut short where the next token starts. The two
// known tokens on frame 10 show both cases: the first gets 0.8 to 0.8, the second the full 0.8 to
// 0.88. Id 99 is not in the vocabulary and yields no timing, and U+2581 turns into a space.
TEST(UnifiedAsrManagerStaticTests, TokenTimingsClipOverlapsAndTheClip) {
  const std::unordered_map<std::int64_t, std::string> vocabulary{{5, "\u2581word"}, {6, "s"}};
  const sonarelle::TokenList tokens{{5, 10, 0.5f, 0}, {99, 10, 0.5f, 0}, {6, 10, 0.25f, 0}, {5, 12, 1.0f, 0}};
  const auto timings = UnifiedAsrManager::tokenTimings(tokens, 0.08, vocabulary, 0.9);
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0], (TokenTiming{" word", 5, 0.8, 0.8, 0.5f}));
  EXPECT_EQ(timings[1], (TokenTiming{"s", 6, 0.8, 0.88, 0.25f}));
  EXPECT_DOUBLE_EQ(timings[2].startTime, 0.96);
  EXPECT_DOUBLE_EQ(timings[2].endTime, 0.96);  // the clip ends before it; never before its start
  // With no vocabulary every id is unknown, so the result is empty. The nullopt duration means
  // there is no clip end to cut at.
  EXPECT_TRUE(UnifiedAsrManager::tokenTimings(tokens, 0.08, {}, std::nullopt).empty());
}

// The rescored text and the detected terms are taken over as given, while the list of replacements
// is filtered by the flag that says whether to replace.
TEST(UnifiedAsrManagerStaticTests, ApplyingTakesOnlyReplacementsThatReplace) {
  sonarelle::ASRResult base;
  base.text = "words";
  base.confidence = 0.5f;
  base.tokenTimings = std::vector<TokenTiming>{};
  const sonarelle::RescoringResult yes{"word", 0.1f, std::string("Word"), 0.9f, true, "r"};
  // Flagged as a replacement but without a replacement word: it stays in the list of replacements,
  // yet adds nothing to the applied terms.
  const sonarelle::RescoringResult noWord{"s", 0.1f, std::nullopt, std::nullopt, true, "r"};
  const sonarelle::RescoringResult refused{"a", 0.1f, std::string("A"), 0.2f, false, "r"};
  const auto applied = UnifiedAsrManager::applying({"Words", {yes, noWord, refused}, true, {"Word"}}, base);
  EXPECT_EQ(applied.text, "Words");
  EXPECT_EQ(applied.ctcDetectedTerms, (std::vector<std::string>{"Word"}));
  EXPECT_EQ(applied.ctcReplacements, (std::vector<sonarelle::RescoringResult>{yes, noWord}));
  EXPECT_EQ(applied.ctcAppliedTerms, (std::vector<std::string>{"Word"}));
  // The confidence stays that of the base result; the 0.9 score of the accepted replacement does
  // not enter it.
  EXPECT_EQ(applied.confidence, 0.5f);
  // When no replacement is left the two replacement fields are nullopt, not empty lists. The
  // detected terms differ: they are set even when empty, which tells a rescored result from one
  // without vocabulary.
  const auto none = UnifiedAsrManager::applying({"Words", {refused}, false, {}}, base);
  EXPECT_EQ(none.ctcReplacements, std::nullopt);
  EXPECT_EQ(none.ctcAppliedTerms, std::nullopt);
  EXPECT_EQ(none.ctcDetectedTerms, std::vector<std::string>{});
}

// Each test gets its own temporary model folder and its own scripted networks, so call and load
// counts start from zero. The console mirror is a process-wide setting, which is why the
// destructor has to turn it back on.
class UnifiedOfflineTests : public ::testing::Test {
 protected:
  UnifiedOfflineTests() {
    sonarelle::AppLogger::setMirrorsToConsole(false);
    writeUnifiedFolder(folder_.path());
  }
  ~UnifiedOfflineTests() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  // Loading happens here, so a failing model load throws out of this helper and no manager is
  // returned. Every call loads a fresh set of three models, which matters to tests that index into
  // the recorded loads.
  std::unique_ptr<UnifiedAsrManager> loaded(const UnifiedConfig& config = englishConfig(13, 13),
                                            UnifiedEncoderPrecision precision = UnifiedEncoderPrecision::int8,
                                            std::shared_ptr<platform::MLModelConfiguration> configuration = nullptr) {
    auto manager = std::make_unique<UnifiedAsrManager>(std::move(configuration), config, precision);
    manager->loadModels(folder_.path());
    return manager;
  }

  platform::testing::TemporaryDirectory folder_;
  UnifiedNetworks networks_;
};

// Each burst is read as two tokens: the word on its first loud frame and "s" on the first quiet
// frame after it. Four bursts therefore give eight tokens, even though two of the bursts are heard
// by two windows each; a failed merge would show up as extra words.
TEST_F(UnifiedOfflineTests, MergesOverlappingWindowsIntoGlobalFrames) {
  auto manager = loaded();
  // 30 s: windows at 0, 207,360 and 414,720 samples (frames 0, 162, 324). The burst at 167 is
  // local frame 5 of the second window and lies in both; so does the one at 330.
  const std::vector<float> audio = burstAudio(375, {{20, 1}, {167, 2}, {330, 1}, {360, 2}});
  const auto result = manager->transcribeWithTimings(audio);
  EXPECT_EQ(result.text, "words words words words");
  ASSERT_EQ(networks_.encoderCalls().size(), 3u);
  // Every window is padded to the same encoder input of 240,000 samples, which gives 240,000 / 160
  // + 1 = 1,501 mel frames. Only the mel length tells how much of it is audio.
  for (const auto& call : networks_.encoderCalls()) EXPECT_EQ(call.melFrames, 1501);
  EXPECT_EQ(networks_.encoderCalls()[0].melLength, 1496);  // 239,360 samples
  // The last window holds what is left: 480,000 - 414,720 = 65,280 samples, or 408 mel frames.
  EXPECT_EQ(networks_.encoderCalls()[2].melLength, (375 * 1280 - 414720) / 160);
  std::vector<double> starts;
  for (const TokenTiming& timing : result.tokenTimings) starts.push_back(timing.startTime);
  // Start times count from the beginning of the audio, not of the window. The burst at 167 lasts
  // two frames, so its "s" comes at 169; the one at 330 lasts one, so its "s" comes at 331.
  const std::vector<double> expected{20 * 0.08, 21 * 0.08, 13.36, 169 * 0.08, 330 * 0.08, 331 * 0.08, 360 * 0.08, 362 * 0.08};
  ASSERT_EQ(starts.size(), expected.size());
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], expected[i], 1e-9) << i;
  EXPECT_EQ(manager->transcribe(audio), result.text);
}

TEST_F(UnifiedOfflineTests, SeamTimingComesFromTheRightWindowOnlyWithRealignment) {
  // The second window hears the burst two frames late.
  const std::vector<float> audio = burstAudio(300, {{175, 2}});
  for (const bool realign : {true, false}) {
    SCOPED_TRACE(realign);
    // A new set of networks for each round hides the fixture's member and restarts the encoder
    // call count, so call 2 is the second window both times. It has to exist before the manager
    // loads its models.
    UnifiedNetworks networks;
    networks.shiftedCall = 2;
    networks.shiftFrames = 2;
    auto manager = loaded(englishConfig(13, 13, realign));
    const auto result = manager->transcribeWithTimings(audio);
    EXPECT_EQ(result.text, "words");
    ASSERT_FALSE(result.tokenTimings.empty());
    // Frame 175 is local frame 13 of the second window, which reports it at 15, that is global
    // 177. With realignment the seam takes that later time; without it the first window's 175
    // stands. The text is "words" in both cases, so a shift of two frames does not stop the
    // overlap from being matched.
    EXPECT_NEAR(result.tokenTimings[0].startTime, (realign ? 177 : 175) * 0.08, 1e-9);
  }
}

// The audio is 150 frames in a single window, while the encoder output has frames for the whole
// padded input. The reported length decides how many of them are decoded, limited to the number
// that is really there.
TEST_F(UnifiedOfflineTests, EncoderLengthBoundsTheDecodedFrames) {
  const std::vector<float> audio = burstAudio(150, {{140, 2}});
  networks_.encoderLengthShift = 100;  // more than the 187 frames present: only those are decoded
  EXPECT_EQ(loaded()->transcribe(audio), "words");
  // The length becomes 150 - 20 = 130, so the burst at 140 falls outside the decoded range.
  networks_.encoderLengthShift = -20;  // frames 130 to 150 are not decoded
  EXPECT_EQ(loaded()->transcribe(audio), "");
  networks_.encoderLengthShift = 0;
  // Without a length output there is no bound to decode to, so the call fails instead of falling
  // back to all frames.
  networks_.withoutEncoderLength = true;
  EXPECT_EQ(thrownDescription([&] { loaded()->transcribe(audio); }),
            "ASR processing failed: Unified encoder failed to produce output");
}

// The confidence is the mean of the token probabilities, held between 0.1 and 1.
TEST_F(UnifiedOfflineTests, DetailedResultConfidence) {
  auto manager = loaded();
  // Empty audio returns before the encoder is run, with the lowest confidence. The timings are an
  // empty list and not nullopt, while the vocabulary fields stay nullopt because no vocabulary is
  // configured.
  const auto empty = manager->transcribeDetailed(std::vector<float>());
  EXPECT_EQ(empty.text, "");
  EXPECT_FLOAT_EQ(empty.confidence, 0.1f);
  EXPECT_EQ(empty.duration, 0.0);
  EXPECT_EQ(empty.tokenTimings, std::vector<TokenTiming>{});
  EXPECT_EQ(empty.ctcDetectedTerms, std::nullopt);
  EXPECT_TRUE(networks_.encoderCalls().empty());

  // The last burst covers frames 98 and 99, the end of the audio. The quiet frame that would bring
  // its "s" lies past the valid length and is not decoded, which leaves five tokens.
  const std::vector<float> audio = burstAudio(100, {{20, 1}, {50, 1}, {98, 2}});  // the last has no "s"
  const auto mean = manager->transcribeDetailed(audio);
  EXPECT_EQ(mean.text, "words words word");
  // Three words at 0.75 and two suffixes at 0.25 give 2.75 / 5 = 0.55.
  EXPECT_FLOAT_EQ(mean.confidence, (0.75f * 3 + 0.25f * 2) / 5);
  EXPECT_DOUBLE_EQ(mean.duration, 8.0);
  EXPECT_EQ(mean.tokenTimings->size(), 5u);
  EXPECT_GE(mean.processingTime, 0.0);
  // The mean would be (3 * 4 + 2 * 0.25) / 5 = 2.5, which is cut to 1.
  networks_.wordProb = 4.0f;
  EXPECT_FLOAT_EQ(manager->transcribeDetailed(audio).confidence, 1.0f);
  networks_.wordProb = 0.0f;
  // Without a probability output each token counts as 0, and the mean of 0 is raised to 0.1.
  networks_.withTokenProb = false;
  EXPECT_FLOAT_EQ(manager->transcribeDetailed(audio).confidence, 0.1f);
}

TEST_F(UnifiedOfflineTests, VocabularyRescoresTheWholeText) {
  auto manager = loaded();
  auto session = std::make_shared<ScriptedRescoring>();
  // The capture must exist before the vocabulary is configured, since the message checked at the
  // end is logged by that call.
  platform::LogCapture capture;
  manager->configureVocabularyBoosting(session);
  EXPECT_EQ(manager->vocabularyBoosting(), session);
  const std::vector<float> audio = burstAudio(100, {{20, 1}, {50, 1}});
  // No output: the decoded text stands.
  EXPECT_EQ(manager->transcribe(audio), "words words");
  // The session is asked once per transcription, with the merged text, all samples and all
  // timings, not once per window.
  ASSERT_EQ(session->calls().size(), 1u);
  EXPECT_EQ(session->calls()[0].text, "words words");
  EXPECT_EQ(session->calls()[0].samples, audio.size());
  EXPECT_EQ(session->calls()[0].timings.size(), 4u);

  const sonarelle::RescoringResult yes{"words", 0.1f, std::string("WORDS"), 0.9f, true, "r"};
  const sonarelle::RescoringResult refused{"words", 0.1f, std::string("Words"), 0.2f, false, "r"};
  // The manager holds the same session object, so the new output takes effect without configuring
  // it again.
  session->output = sonarelle::SlidingWindowRescoreOutput{"WORDS words", {yes, refused}, true, {"WORDS"}};
  EXPECT_EQ(manager->transcribe(audio), "WORDS words");
  const auto withTimings = manager->transcribeWithTimings(audio);
  EXPECT_EQ(withTimings.text, "WORDS words");
  // Rescoring changes the text only; the timings still describe the four decoded tokens.
  EXPECT_EQ(withTimings.tokenTimings.size(), 4u);
  const auto detailed = manager->transcribeDetailed(audio);
  EXPECT_EQ(detailed.text, "WORDS words");
  // Two words at 0.75 and two suffixes at 0.25 average to 0.5. The replacement score of 0.9 has no
  // part in it.
  EXPECT_FLOAT_EQ(detailed.confidence, 0.5f);  // from the decoded tokens
  EXPECT_EQ(detailed.ctcReplacements, (std::vector<sonarelle::RescoringResult>{yes}));
  EXPECT_EQ(detailed.ctcAppliedTerms, (std::vector<std::string>{"WORDS"}));
  bool logged = false;
  for (const auto& record : capture.records()) logged |= record.message == "Vocabulary boosting configured with 12 terms";
  EXPECT_TRUE(logged);
}

// Audio handed over in pieces must give the same text as one call over the whole, so a separate
// manager supplies the expected text first.
TEST_F(UnifiedOfflineTests, StreamingInterfaceBuffersUntilFinish) {
  const std::vector<float> audio = burstAudio(400, {{20, 1}, {170, 2}, {390, 1}});
  auto reference = loaded();
  const std::string expected = reference->transcribe(audio);
  EXPECT_EQ(expected, "words words words");

  UnifiedAsrManager manager(nullptr, englishConfig(13, 13), UnifiedEncoderPrecision::int8);
  EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
  // 4,099 samples is not a multiple of the 1,280 sample frame, so pieces end in the middle of
  // frames and the last one is shorter. This manager has no models yet: appending and processing
  // must both work without them, because decoding waits for finish.
  for (std::size_t at = 0; at < audio.size(); at += 4099) {
    manager.appendAudio(*bufferOf(audio.data() + at, std::min<std::size_t>(4099, audio.size() - at)));
    manager.processBufferedAudio();
  }
  // Before loading, finish fails and keeps the buffer.
  EXPECT_EQ(thrownDescription([&] { manager.finish(); }),
            thrownDescription([] { throw sonarelle::ASRError(sonarelle::ASRError::Kind::notInitialized); }));
  manager.loadModels(folder_.path());
  std::vector<std::string> partials;
  // The callback is set after the failed finish, so the list holds only what the two later calls
  // report.
  manager.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  EXPECT_EQ(manager.finish(), expected);
  EXPECT_EQ(manager.getPartialTranscript(), expected);
  // A successful finish uses up the buffer. A second one has nothing to decode, yet still clears
  // the partial transcript and calls the callback with the empty text.
  EXPECT_EQ(manager.finish(), "");
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(partials, (std::vector<std::string>{expected, ""}));

  manager.appendAudio(*bufferOf(audio.data(), 50 * 1280));
  // A reset drops the 50 buffered frames, burst at frame 20 included, but keeps the models: the
  // next finish returns empty text and does not throw.
  manager.reset();
  EXPECT_EQ(manager.finish(), "");
  // Cleanup releases the models, so transcribing fails again as it did before loading.
  manager.cleanup();
  EXPECT_THROW(manager.transcribe(audio), sonarelle::ASRError);
}

// Finish has to take its samples out of the buffer before decoding. If it cleared the buffer
// afterwards, the audio appended in the meantime would be lost.
TEST_F(UnifiedOfflineTests, AudioAppendedDuringFinishWaitsForTheNextFinish) {
  auto manager = loaded();
  const std::vector<float> first = burstAudio(60, {{20, 1}});
  const std::vector<float> second = burstAudio(60, {{40, 1}});
  manager->appendAudio(*bufferOf(first.data(), first.size()));
  networks_.gate.close();
  std::string text;
  std::thread finishing([&] { text = manager->finish(); });
  // Returns once the finishing thread is held inside a scripted network, when it has already taken
  // its samples. Without this wait the second piece could be appended too early and end up in the
  // first text.
  networks_.gate.awaitWaiting(1);
  manager->appendAudio(*bufferOf(second.data(), second.size()));
  networks_.gate.open();
  // The text is written by the other thread, so it may be read only after the join.
  finishing.join();
  EXPECT_EQ(text, "words");
  EXPECT_EQ(manager->finish(), "words");
  // 60 frames at 8 mel frames each: the second finish saw the second piece alone. Had the first
  // still been buffered, the length would be 960.
  EXPECT_EQ(networks_.encoderCalls().back().melLength, 60 * 8);
}

TEST_F(UnifiedOfflineTests, LoadsTheOfflineSetAndItsPrompt) {
  platform::LogCapture capture;
  auto english = loaded();
  // A copy of the load list as it stands after one manager. Each load adds three entries in the
  // order encoder, decoder, joint, so the managers below begin at 3, 6 and 9.
  const auto loads = networks_.loads();
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[0].file, "parakeet_unified_encoder_int8.mlmodelc");
  EXPECT_EQ(loads[0].units, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(loads[1].file, "parakeet_unified_decoder.mlmodelc");
  EXPECT_EQ(loads[2].file, "parakeet_unified_joint_decision_single_step.mlmodelc");
  EXPECT_EQ(loads[2].units, platform::MLComputeUnits::cpuOnly);
  english->transcribe(burstAudio(20, {}));
  EXPECT_EQ(networks_.encoderCalls().back().promptId, std::nullopt);

  auto all = std::make_shared<platform::MLModelConfiguration>();
  // The int8 encoder is kept to CPU and Neural Engine even when the caller's configuration allows
  // all units; fp16 follows the configuration.
  auto int8 = loaded(englishConfig(13, 13), UnifiedEncoderPrecision::int8, all);
  auto fp16 = loaded(englishConfig(13, 13), UnifiedEncoderPrecision::fp16, all);
  // Compares pointers: the manager hands back the caller's own object. Both managers share it, so
  // a restriction written into it by the int8 one would show in the fp16 units below.
  EXPECT_EQ(fp16->mlConfiguration(), all);
  EXPECT_EQ(networks_.loads()[3].units, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(networks_.loads()[6].file, "parakeet_unified_encoder.mlmodelc");
  EXPECT_EQ(networks_.loads()[6].units, platform::MLComputeUnits::all);

  const UnifiedConfig multilingual(70, 13, 13, 16000, 1280, 128, 2, 640, std::nullopt, 10, true,
                                   sonarelle::UnifiedModelFamily::nemotronMultilingual(sonarelle::NemotronUnifiedLanguage::mt));
  auto maltese = loaded(multilingual);
  EXPECT_EQ(networks_.loads()[9].file, "nemotron_unified_encoder_int8.mlmodelc");
  maltese->transcribe(burstAudio(20, {}));
  // The multilingual encoder gets the prompt id of its language, 102 for "mt", where the English
  // one gets no such input at all.
  EXPECT_EQ(networks_.encoderCalls().back().promptId, 102);

  // Failing the encoder alone is enough to make the whole load throw.
  networks_.failingLoads = {"parakeet_unified_encoder_int8.mlmodelc"};
  EXPECT_THROW(loaded(), sonarelle::ASRError);
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.category == "UnifiedOffline") lines.push_back(record.message);
  }
  // Stops the test here if there are too few lines, since the checks below index into the list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Loading Parakeet Unified 0.6B offline CoreML models from " + folder_.path().string() + "...");
  EXPECT_EQ(lines[1], "Parakeet Unified 0.6B offline models loaded (15 s window, 2 s overlap).");
  // The hint is the last line logged, as the failing load came last. A result of 0 from rfind with
  // position 0 means the line starts with this text, so the rest of it is free to change.
  EXPECT_EQ(lines.back().rfind("int8 unified encoder failed to load. On some A-series chips", 0), 0u);
}

}  // namespace
