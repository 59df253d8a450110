/*
 * Checks how the Canary manager cuts audio into windows of at most 240,000 samples, decodes them
 * and joins the results. The fixture models turn each block of audio into the word for its token,
 * so the expected text follows directly from the audio that was built. Recording and
 * fault-injecting wrappers replace the preprocessor to show which windows were run. Plain audio
 * uses overlapping windows merged at common tokens, while speech segments, given directly or found
 * by a VadManager, are packed into windows whose texts are joined. The load tests go through the
 * hub.
 */
#include "ASR/Canary/CanaryManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Canary/CanaryConfig.h"
#include "CanaryFixtures.h"
#include "Foundation/URL.h"
#include "HubTestCase.h"
#include "Logging/LogCapture.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ThrownError.h"
#include "VAD/VadManager.h"
#include "VadFixtureModels.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using Range = CanaryManager::SampleRange;
using testing::CanaryInputRecorder;
using testing::thrownDescription;

// Samples that carry one token: 2,560, or 0.16 s at 16 kHz, as the 625 blocks making 1,600,000
// samples below show.
constexpr int kBlock = testing::kCanaryBlockSamples;

// Copies the constant's fixed-size array into the vector type the manager's constructor takes.
std::vector<std::int32_t> defaultPrompt() {
  return {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()};
}

// Consecutive tokens, so a lost, repeated or swapped block changes the expected text:
// tokenRange(5, 3) is 5, 6, 7.
std::vector<int> tokenRange(int first, int count) {
  std::vector<int> tokens;
  for (int i = 0; i < count; ++i) tokens.push_back(first + i);
  return tokens;
}

// Blocks of silence (token 0) and of tokens, one after another.
std::vector<int> silence(int blocks) { return std::vector<int>(static_cast<std::size_t>(blocks), 0); }
std::vector<int> concatenated(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Block b speaks token 5 + b, so a window's first sample tells where it starts.
std::vector<float> indexedAudio(std::size_t samples) {
  // The extra block makes the audio at least as long as asked, so resize only cuts. For 240,001
  // samples, 93 whole blocks plus one give 240,640; without it resize would append zeros, which is
  // silence.
  std::vector<float> audio = testing::canaryTokenAudio(tokenRange(5, static_cast<int>(samples / kBlock) + 1));
  audio.resize(samples);
  return audio;
}

struct Window {
  std::int64_t start;
  std::int64_t length;
  friend bool operator==(const Window&, const Window&) = default;
};

// Recovers each window's start from its first sample, so it works only on indexedAudio and with a
// recorder that keeps both inputs. A first sample of 80 / 16384 gives token 80 and start (80 - 5)
// * 2,560 = 192,000. A start inside a block would be reported as the start of that block.
std::vector<Window> windowsOf(const CanaryInputRecorder& preprocessor) {
  std::vector<Window> windows;
  for (const auto& call : preprocessor.calls()) {
    const double first = call.at("audio_signal")[0];
    const int token = static_cast<int>(first * 16384);
    windows.push_back({static_cast<std::int64_t>(token - 5) * kBlock,
                       static_cast<std::int64_t>(call.at("audio_length")[0])});
  }
  return windows;
}

// Keeps only the manager's own messages, as other components may log during the same call. The
// level is not looked at, so any message of the manager would count.
std::vector<std::string> managerWarnings(const platform::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.category == "CanaryManager") lines.push_back(record.message);
  }
  return lines;
}

// From the middle of the block before `firstBlock` (silence), so that a sample lost to rounding
// never moves a frame across a block edge, to the end of block endBlock − 1.
VadSegment segmentOfBlocks(int firstBlock, int endBlock) {
  // For blocks 5 to 15 this gives 11,520 / 16,000 = 0.72 s to 38,400 / 16,000 = 2.4 s.
  return {(firstBlock * kBlock - kBlock / 2) / 16000.0, endBlock * kBlock / 16000.0};
}

class CanaryManagerTests : public ::testing::Test {
 protected:
  // Tests copy this set and replace the preprocessor in the copy, which leaves the member usable
  // for the next manager.
  CanaryModels models = testing::canaryFixtureModels();
};

TEST_F(CanaryManagerTests, LongAudioRunsInOverlappingWindows) {
  const std::vector<int> prompts[] = {defaultPrompt(), CanaryConfig::makePrompt(CanaryLanguage::german,
                                                                                CanaryLanguage::english, true)};
  struct Case {
    std::size_t samples;
    std::vector<Window> windows;
  };
  // Windows start 192,000 samples apart and overlap by 48,000. At 432,000 samples the second
  // window ends exactly with the audio, so no third is needed; one sample more adds a window from
  // 384,000 with 48,001 samples.
  const std::vector<Case> cases = {
      {240000, {{0, 240000}}},
      {240001, {{0, 240000}, {192000, 48001}}},
      {432000, {{0, 240000}, {192000, 240000}}},
      {432001, {{0, 240000}, {192000, 240000}, {384000, 48001}}},
  };
  const std::string warning = "Translating 240001 samples (> 15 s) via overlap chunking; seam merges are "
                              "unreliable for translation output. Use transcribe(audio:vad:) to split at pauses.";
  for (const auto& prompt : prompts) {
    // Positions 4 and 5 of the prompt are the source and target languages; different tokens mean
    // translation.
    const bool translating = prompt[4] != prompt[5];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.samples) + (translating ? " translating" : ""));
      platform::LogCapture capture;
      auto recorder = std::make_shared<CanaryInputRecorder>(models.preprocessor,
                                                            std::vector<std::string>{"audio_signal", "audio_length"});
      CanaryModels recorded = models;
      recorded.preprocessor = recorder;
      CanaryManager manager(recorded, prompt);
      const std::vector<float> audio = indexedAudio(c.samples);
      // Rounds up, because a partly filled last block is still spoken: 240,001 samples are 93.75
      // blocks and give 94 words.
      const int blocks = static_cast<int>((c.samples + kBlock - 1) / kBlock);
      // The overlap is heard by both windows, yet the merge must leave each of its tokens in the
      // text once.
      EXPECT_EQ(manager.transcribe(audio), testing::canaryTokenText(tokenRange(5, blocks)));
      EXPECT_EQ(windowsOf(*recorder), c.windows);
      // The warning comes once per call, not per window: 432,001 samples run in three windows and
      // still log one line. Exactly 240,000 samples fit one window and log none.
      const bool warns = translating && c.samples > 240000;
      EXPECT_EQ(managerWarnings(capture).size(), warns ? 1u : 0u);
      if (warns && c.samples == 240001) {
        EXPECT_EQ(managerWarnings(capture), std::vector<std::string>{warning});
      }
    }
  }
}

TEST_F(CanaryManagerTests, AHundredSecondsSpeakEveryBlockOnce) {
  // Nine windows and eight seams, so an error that builds up from merge to merge would show in the
  // text.
  const std::vector<int> tokens = tokenRange(1000, 625);  // 1,600,000 samples
  CanaryManager manager(models, defaultPrompt());
  EXPECT_EQ(manager.transcribe(testing::canaryTokenAudio(tokens)), testing::canaryTokenText(tokens));
}

TEST_F(CanaryManagerTests, EmptyAudioIsOneWindow) {
  auto recorder = std::make_shared<CanaryInputRecorder>(models.preprocessor, std::vector<std::string>{"audio_length"});
  CanaryModels recorded = models;
  recorded.preprocessor = recorder;
  EXPECT_EQ(CanaryManager(recorded, defaultPrompt()).transcribe(std::vector<float>{}), "");
  // Empty audio still reaches the preprocessor, as a single window of length 0, rather than being
  // returned early.
  ASSERT_EQ(recorder->calls().size(), 1u);
  EXPECT_EQ(recorder->calls()[0].at("audio_length"), std::vector<double>{0});
}

TEST_F(CanaryManagerTests, AFailingWindowEndsTheCallWithoutText) {
  auto failing = std::make_shared<platform::FaultInjectingModel>(models.preprocessor);
  // The audio needs three windows. The second one fails, so the exception must leave transcribe
  // before the third is started, which the call count of 2 confirms.
  failing->failOnCall(2);
  CanaryModels changed = models;
  changed.preprocessor = failing;
  CanaryManager manager(changed, defaultPrompt());
  EXPECT_THROW(manager.transcribe(indexedAudio(432001)), platform::Error);
  EXPECT_EQ(failing->callCount(), 2);
  // The manager stays usable.
  EXPECT_EQ(manager.transcribe(indexedAudio(2560)), "w5");
}

TEST_F(CanaryManagerTests, MergeTokenStreamsJoinsAtTheLongestCommonRun) {
  struct Case {
    const char* name;
    std::vector<int> prefix, suffix;
    std::vector<int> merged;
  };
  const std::vector<int> longPrefix = concatenated({tokenRange(100, 30), {10, 11, 12, 13, 90, 91}});
  // A common run must have at least 4 tokens, otherwise the streams are simply appended. At a run
  // the whole prefix is kept and only what follows the run in the suffix is added: 90 and 91 stay,
  // 50 is dropped and 20 is added. Of two equal runs the one earlier in the prefix wins, so only
  // the final 7 is added. In the last case the run starts at suffix position 32, just past the 32
  // tokens searched.
  const std::vector<Case> cases = {
      {"overlap", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"run of three", {1, 2, 3, 4}, {2, 3, 4, 9}, {1, 2, 3, 4, 2, 3, 4, 9}},
      {"tokens around the run", longPrefix, {50, 10, 11, 12, 13, 20}, concatenated({longPrefix, {20}})},
      {"empty prefix", {}, {1, 2}, {1, 2}},
      {"empty suffix", {1, 2}, {}, {1, 2}},
      {"first of equal runs", {1, 2, 3, 4, 9, 5, 6, 7, 8}, {5, 6, 7, 8, 0, 1, 2, 3, 4, 7},
       {1, 2, 3, 4, 9, 5, 6, 7, 8, 7}},
      {"run outside the head", {1, 2, 3, 4, 5}, concatenated({tokenRange(50, 32), {1, 2, 3, 4, 5}}),
       concatenated({{1, 2, 3, 4, 5}, tokenRange(50, 32), {1, 2, 3, 4, 5}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.merged);
  }
}

TEST_F(CanaryManagerTests, PackSegmentsJoinsRangesWhileTheyFitAWindow) {
  struct Case {
    const char* name;
    std::vector<Range> ranges;
    std::vector<Range> packed;
  };
  // The length tested runs from the first start to the last end, pauses included: 0 to 240,000
  // fits, 0 to 256,001 does not. A single range longer than the window is passed on whole; cutting
  // it is left to the decoding step.
  const std::vector<Case> cases = {
      {"joined with the pause", {{0, 16000}, {32000, 48000}}, {{0, 48000}}},
      {"too long together", {{0, 16000}, {16000, 256001}}, {{0, 16000}, {16000, 256001}}},
      {"exactly a window", {{0, 16000}, {200000, 240000}}, {{0, 240000}}},
      {"empty ranges skipped", {{5, 5}, {10, 20}, {30, 30}}, {{10, 20}}},
      {"one long range", {{0, 500000}}, {{0, 500000}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanaryManager::packSegments(c.ranges, 240000), c.packed);
  }
}

TEST_F(CanaryManagerTests, SpeechSegmentsChooseWhatIsDecoded) {
  const std::vector<int> first = tokenRange(400, 10), second = tokenRange(500, 10);
  // 10 blocks of speech, 150 of silence, 10 of speech: two windows.
  const std::vector<int> blocks = concatenated({silence(5), first, silence(150), second, silence(5)});
  // The audio is 180 blocks, or 28.8 s. From block 5 to block 175 it spans more than 240,000
  // samples, so the two utterances cannot share a window.
  const std::vector<float> audio = testing::canaryTokenAudio(blocks);
  CanaryManager manager(models, defaultPrompt());
  const std::string both = testing::canaryTokenText(first) + " " + testing::canaryTokenText(second);
  struct Case {
    const char* name;
    std::vector<VadSegment> segments;
    std::string text;
  };
  // Times past the end are cut to the audio, and 1e300 would not fit an integer sample index if
  // converted first. A segment over silence adds neither words nor an extra space. Unsorted
  // segments are put in time order, and overlapping ones are joined so that blocks 8 to 12 are not
  // spoken twice.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"beyond the audio", {{200.0, 210.0}, {180.0, 1e300}}, ""},
      {"both", {segmentOfBlocks(5, 15), segmentOfBlocks(165, 175)}, both},
      {"silent windows between", {segmentOfBlocks(5, 15), segmentOfBlocks(80, 90), segmentOfBlocks(165, 175)}, both},
      {"unsorted and overlapping",
       {segmentOfBlocks(165, 175), segmentOfBlocks(5, 12), segmentOfBlocks(8, 15), segmentOfBlocks(170, 172)}, both},
      {"clamped to the audio", {{-3.0, 15 * 0.16}, {segmentOfBlocks(165, 0).startTime(), 1e9}}, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager.transcribe(audio, c.segments), c.text);
  }
}

TEST_F(CanaryManagerTests, ASegmentWithoutAFiniteTimeIsRefusedBeforeDecoding) {
  auto counting = std::make_shared<platform::FaultInjectingModel>(models.preprocessor);
  CanaryModels changed = models;
  changed.preprocessor = counting;
  CanaryManager manager(changed, defaultPrompt());
  const std::vector<float> audio = indexedAudio(48000);
  // Segment 0 is valid, but all times are checked before any decoding, so the call count stays 0.
  // The number in the message counts from 0 in the order given.
  EXPECT_EQ(thrownDescription([&] { manager.transcribe(audio, std::vector<VadSegment>{{0.0, 1.0}, {1.0, std::nan("")}}); }),
            "ASR processing failed: speech segment 1 has a non-finite time");
  EXPECT_EQ(thrownDescription([&] { manager.transcribe(audio, std::vector<VadSegment>{{-std::numeric_limits<double>::infinity(), 1.0}}); }),
            "ASR processing failed: speech segment 0 has a non-finite time");
  EXPECT_EQ(counting->callCount(), 0);
}

// Speech the voice-activity fixture hears: token levels of 14,000 and above exceed its
// threshold, silence is 0. Units of 20,480 samples are 5 detector chunks and 8 blocks.
struct VadScene {
  // The pauses and the first two utterances last 16 blocks, or 2.56 s, and the third 128 blocks,
  // or 20.48 s. All are whole numbers of detector chunks, so speech and silence never share a
  // chunk.
  std::vector<int> a = tokenRange(14000, 16), b = tokenRange(14100, 16), c = tokenRange(14200, 128);
  std::vector<float> audio = testing::canaryTokenAudio(
      concatenated({silence(16), a, silence(16), b, silence(16), c, silence(16)}));
  std::string text() const {
    return testing::canaryTokenText(a) + " " + testing::canaryTokenText(b) + " " + testing::canaryTokenText(c);
  }
};

class CanaryVadTests : public CanaryManagerTests {
 protected:
  // Members are initialised in declaration order, so temp must stay declared before vad, whose
  // model file is written into that directory.
  CanaryVadTests()
      : vad(VadConfig::default_(), testing::loadRecurrentVadModel(testing::writeRecurrentVadModel(temp / "vad.mlmodelc"))) {}
  platform::testing::TemporaryDirectory temp;
  VadManager vad;
};

TEST_F(CanaryVadTests, PausesSplitTheAudioIntoPackedWindows) {
  const VadScene scene;
  auto recorder = std::make_shared<CanaryInputRecorder>(models.preprocessor, std::vector<std::string>{"audio_length"});
  CanaryModels recorded = models;
  recorded.preprocessor = recorder;
  CanaryManager manager(recorded, defaultPrompt());
  // Pauses of 2.56 s exceed the 0.5 s that ends a segment, giving three segments. The first two
  // span about 7.7 s and fit one window; adding the third would reach about 31 s.
  EXPECT_EQ(manager.transcribe(scene.audio, vad, CanaryConfig::vadSegmentation(0.5)), scene.text());
  // The first two utterances share a window; the 20 s one takes two.
  EXPECT_EQ(recorder->calls().size(), 3u);

  const fs::path file = temp / "scene.wav";
  // A mono 32-bit float file at 16 kHz stores the samples without rounding or resampling, so the
  // file must give the same text as the array.
  platform::testing::writeFile(file, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                                                  platform::testing::dataChunkFloat(scene.audio)}));
  EXPECT_EQ(manager.transcribe(platform::URL::fileURL(file), vad, CanaryConfig::vadSegmentation(0.5)), scene.text());
  EXPECT_EQ(manager.transcribe(platform::URL::fileURL(file)), manager.transcribe(scene.audio));
}

TEST_F(CanaryVadTests, CallsFromSeveralThreadsEqualSoloRuns) {
  const VadScene scene;
  const std::vector<float> plain = indexedAudio(432001);
  CanaryManager manager(models, defaultPrompt());
  // The expected texts come from the same manager and detector before any thread starts, so a
  // difference later can only come from running at the same time.
  const std::string plainText = manager.transcribe(plain);
  const std::string vadText = manager.transcribe(scene.audio, vad, CanaryConfig::vadSegmentation(0.5));
  // Each thread writes its own element and all are joined before the comparison, so the results
  // need no lock.
  std::string results[3];
  std::thread first([&] { results[0] = manager.transcribe(plain); });
  std::thread second([&] { results[1] = manager.transcribe(scene.audio, vad, CanaryConfig::vadSegmentation(0.5)); });
  std::thread third([&] { results[2] = manager.transcribe(plain); });
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(results[0], plainText);
  EXPECT_EQ(results[1], vadText);
  EXPECT_EQ(results[2], plainText);
}

class CanaryManagerLoadTests : public testing::HubTestCase {
 protected:
  CanaryManagerLoadTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }
};

TEST_F(CanaryManagerLoadTests, ARefusedPairIsReportedOnceTheModelsAreLoaded) {
  // Only the int4 models are put on the hub, so the precision passed to load has to match.
  testing::writeCanaryFolder(onHub(Repo::canary1bV2, ""), CanaryPrecision::int4);
  // The language pair is checked after loading, so the models' "Loaded" message must be the last
  // one logged even though load throws.
  EXPECT_EQ(thrownDescription([&] {
              run([&] { CanaryManager::load(CanaryPrecision::int4, CanaryLanguage::polish, CanaryLanguage::spanish, true); });
            }),
            "ASR processing failed: canary-1b-v2 only supports translation to or from English; "
            "pl\u2192es is not a trained task");
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.category == "CanaryModels") lines.push_back(record.message);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Loaded Canary (encoder/decoder: int4)");

  std::shared_ptr<CanaryManager> manager;
  // Without languages, load must fall back to English transcription with punctuation.
  run([&] { manager = CanaryManager::load(CanaryPrecision::int4); });
  EXPECT_EQ(manager->prompt(), defaultPrompt());
  run([&] { manager = CanaryManager::load(CanaryPrecision::int4, CanaryLanguage::english, CanaryLanguage::polish, false); });
  EXPECT_EQ(manager->prompt(), CanaryConfig::makePrompt(CanaryLanguage::english, CanaryLanguage::polish, false));
  EXPECT_EQ(manager->transcribe(testing::canaryTokenAudio({77, 78})), "w77 w78");
}

}  // namespace
}  // namespace sonarelle
