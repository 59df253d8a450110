/*
 * Runs the transcription manager end to end on scripted language models, so each test decides
 * which id follows each feed and then reads from a log what was fed. Offline work converts its
 * input, takes its turn at a gate, splits long audio and feeds every segment as prompt, audio
 * placeholders and suffix. Live work opens a session, runs one chunk for every 96 mel frames and
 * carries state from chunk to chunk until it is finished or cancelled. Both share the encoder's
 * caches and the language model's context, so many tests hold a run halfway to check who waits,
 * who is refused and whose state survives.
 */
#include "ASR/LFM3Audio/LFM3AudioManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioConfig.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/LFM3Audio/LFM3AudioLogMel.h"
#include "ASR/LFM3Audio/LFM3AudioModels.h"
#include "ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "LFM3AudioCoreAIFixtures.h"
#include "LFM3AudioErrorMessage.h"
#include "LFM3AudioManagerFixtures.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/ScriptedCoreAIBundle.h"
#include "ScopedOperatingSystemVersion.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using Kind = LFM3AudioError::Kind;
using platform::testing::ScopedOperatingSystemVersion;
using testing::feedIds;
using testing::kAudioPlaceholder;
using testing::lfm3Message;
using testing::scriptOf;
using Ids = std::vector<std::int32_t>;

constexpr std::int32_t kH = 'h';
constexpr std::int32_t kI = 'i';
constexpr std::int32_t kSpace = ' ';
// One of the ids that end a segment or a chunk; 124900 is used below as another.
constexpr std::int32_t kEnd = 125014;

// Audio of `seconds` whose level rises slowly, so the quiet-point cuts fall where the split says.
std::vector<float> audio(double seconds) {
  // The count is cut to whole samples: 0.5 s gives 8000.
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  return samples;
}

// Samples that complete exactly `chunks` live chunks of 96 mel frames.
std::vector<float> liveAudio(int chunks) { return audio((160.0 * (96 * chunks - 1) + 400) / 16000); }

// Eight mel frames make one row, rounded up: 16000 samples give 99 padded frames and so 13 rows.
std::size_t audioRows(std::size_t samples) { return (LFM3AudioLogMel::paddedFrameCount(samples) + 7) / 8; }

// The parentheses ask for `count` copies of `id`; braces would mean a list of two elements.
Ids repeated(std::int32_t id, std::size_t count) { return Ids(count, id); }
Ids joined(std::initializer_list<Ids> parts) {
  Ids all;
  for (const Ids& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class LFM3AudioManagerTests : public ::testing::Test {
 protected:
  // The script gives one id per feed and its last entry goes on repeating, so {kH} never stops.
  // Each call brings new models with an empty log and call numbers that start at 0 again, and
  // replaces the manager.
  void make(testing::TokenScriptHead::Script script) {
    fixture = testing::managerModels(std::move(script));
    manager = std::make_unique<LFM3AudioManager>(fixture.models);
  }
  std::vector<testing::FeedLog::Feed> feeds() const { return fixture.log->feeds(); }
  Ids encode(const std::string& text) const { return LFM3AudioTokenizer(fixture.models.tokenizerURL).encode(text); }

  // A manager over the scripted Core AI bundle (OS 27 while it lives), whose logits at position
  // p peak at kH when `writeAt` holds p, else at 125014.
  std::unique_ptr<LFM3AudioManager> makeCoreAI(const std::set<std::size_t>& writeAt) {
    // The script has one entry per position, which limits a test to 4096 of them.
    std::vector<std::int32_t> script(4096, kEnd);
    // Entry p - 1 answers once p positions have been fed, so p must be at least 1. With p equal to
    // the prompt's length, the first id after the prompt is kH and the one after that is kEnd.
    for (std::size_t p : writeAt) script[p - 1] = kH;
    bundle = testing::lfm3CoreAIBundle({.vocab = testing::kManagerVocab, .script = script});
    // The bundle has to be installed under its path before the manager is made, since the models
    // name it only by that path.
    installation.emplace(kBundle, bundle);
    // A copy, so the fixture itself stays on Core ML. Changes to the fixture's models, such as the
    // recording encoder below, must be made before this point.
    LFM3AudioModels models = fixture.models;
    models.backend = LFM3AudioBackend::coreAI;
    models.languageModel.value = LFM3AudioModels::LanguageModel::CoreAI{kBundle};
    return std::make_unique<LFM3AudioManager>(models);
  }

  // Records, for every later call of the live encoder function, how many encoder calls since a
  // reset it saw ("emb" value 1).
  void recordLiveEncoderCalls() {
    auto recording = std::make_shared<platform::FaultInjectingModel>(fixture.models.encoder.at(12));
    recording->setOutputTransform([this](std::shared_ptr<platform::MLFeatureProvider> output) {
      // Runs on whichever thread calls the encoder, and the vector has no lock, so tests read it
      // only after joining that thread.
      encoderCalls.push_back(platform::valuesOf(*output->featureValue("emb")->multiArrayValue())[1]);
      return output;
    });
    fixture.models.encoder[12] = recording;
  }
  // Declared ahead of the models, so it outlives the recording encoder that writes to it.
  std::vector<double> encoderCalls;

  const std::filesystem::path kBundle = "/models/lfm3-audio-2b-coreai/coreai/LFM3-Audio-u8b32-f16L20-23.aimodel";
  // A default script that stops at once, for tests that need the models or the tokenizer without
  // calling make.
  testing::ManagerModels fixture = testing::managerModels(scriptOf({kEnd}));
  std::unique_ptr<LFM3AudioManager> manager;
  // Tests run as OS 26 unless they raise the version themselves; a local override ends before this
  // one does.
  ScopedOperatingSystemVersion os{{26, 0, 0}};
  std::shared_ptr<platform::testing::ScriptedCoreAIBundle> bundle;
  // Declared after the bundle, so it is destroyed first and the bundle is still there when its
  // installation ends.
  std::optional<platform::testing::ScriptedCoreAIBundle::Installation> installation;
};

// --- Offline ---

TEST_F(LFM3AudioManagerTests, FeedsThePromptWithOnePlaceholderPerAudioRowAndWritesUntilAStop) {
  make(scriptOf({kH, kI, kEnd}));
  const auto samples = audio(1.0);
  const LFM3AudioTranscription result = manager->transcribe(samples, std::string("German"));
  EXPECT_EQ(result.text, "hi");
  EXPECT_EQ(result.tokenCount, 2);
  EXPECT_DOUBLE_EQ(result.audioDuration, 1.0);
  EXPECT_GT(result.processingTime, 0);
  EXPECT_DOUBLE_EQ(result.rtfx(), result.audioDuration / result.processingTime);

  const auto prompt = LFM3AudioConfig::asrPrompt("German");
  EXPECT_NE(prompt.prefix.find("Perform ASR in German."), std::string::npos);
  const auto log = feeds();
  // Two written tokens take three feeds: the prompt yields "h", feeding "h" yields "i", and
  // feeding "i" yields the stop, which is neither written nor fed.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(feedIds(log[0]),
            joined({encode(prompt.prefix), repeated(kAudioPlaceholder, audioRows(samples.size())), encode(prompt.suffix)}));
  EXPECT_EQ(feedIds(log[1]), Ids{kH});
  EXPECT_EQ(feedIds(log[2]), Ids{kI});
  EXPECT_EQ(manager->backend(), LFM3AudioBackend::coreML);
  EXPECT_FALSE(manager->includesSpeech());
}

TEST_F(LFM3AudioManagerTests, SegmentsWriteNothingForAFirstStopAndAtMost1024Tokens) {
  make(scriptOf({kEnd}));
  LFM3AudioTranscription result = manager->transcribe(audio(0.5));
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.tokenCount, 0);
  EXPECT_EQ(feeds().size(), 1u);

  make(scriptOf({kH}));  // never stops
  result = manager->transcribe(audio(0.5));
  EXPECT_EQ(result.tokenCount, 1024);
  EXPECT_EQ(result.text, std::string(1024, 'h'));
  // One feed for the prompt and one for each of the 1024 tokens; the last token is fed as well,
  // although nothing is written after it.
  EXPECT_EQ(feeds().size(), 1025u);
}

TEST_F(LFM3AudioManagerTests, LongRecordingsAreTranscribedSegmentBySegmentFromAFreshContext) {
  // Segment 1 writes "h", segment 2 only a space, segment 3 "i" and stops on the other stop id.
  make(scriptOf({kH, kEnd, kSpace, kEnd, kI, 124900}));
  const auto samples = audio(70);
  const LFM3AudioTranscription result = manager->transcribe(samples, std::nullopt);
  EXPECT_EQ(result.text, "h i");
  // The lone space of segment 2 counts as a token, so the three segments add up to 3.
  EXPECT_EQ(result.tokenCount, 3);
  EXPECT_DOUBLE_EQ(result.audioDuration, 70);

  const auto segments = LFM3AudioConfig::splitLongAudio(samples, 30, 40, 5, 16000);
  ASSERT_EQ(segments.size(), 3u);
  const auto log = feeds();
  ASSERT_EQ(log.size(), 6u);
  const auto prompt = LFM3AudioConfig::asrPrompt(std::nullopt);
  for (std::size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    // Every segment takes two feeds, its prompt and its single written token, so prompts are at 0,
    // 2 and 4.
    const auto& feed = log[2 * s];
    EXPECT_EQ(feedIds(feed), joined({encode(prompt.prefix), repeated(kAudioPlaceholder, audioRows(segments[s].size())),
                                     encode(prompt.suffix)}));
    // Reset before every segment: the cache holds this prompt only.
    EXPECT_EQ(feed.positions, static_cast<double>(feed.rows.size()));
  }
}

// Offline work fails at once while a session is open instead of waiting at the gate, as the waiter
// count of 0 shows; cancelling the session is enough to allow it again.
TEST_F(LFM3AudioManagerTests, AnOpenLiveSessionRefusesOfflineWorkBeforeTheGate) {
  make(scriptOf({kH, kEnd}));
  manager->startLiveTranscription();
  EXPECT_EQ(lfm3Message([&] { manager->transcribe(audio(0.5)); }, Kind::liveSessionActive), "");
  EXPECT_EQ(manager->gateWaiterCount(), 0);
  manager->cancelLiveTranscription();
  EXPECT_EQ(manager->transcribe(audio(0.5)).text, "h");
}

TEST_F(LFM3AudioManagerTests, ConcurrentTranscriptionsRunInArrivalOrderAndTimeOnlyTheirOwnWork) {
  make(scriptOf({kEnd}));
  // Holding the first call keeps the gate taken. The second thread starts only after that, and the
  // third only once the second is counted as waiting, which fixes the order of arrival.
  fixture.head->holdCall(0);
  std::thread first([&] { manager->transcribe(audio(0.5)); });
  fixture.head->waitUntilHeld();

  LFM3AudioTranscription second, third;
  double secondWall = 0;
  std::thread secondThread([&] {
    const auto start = std::chrono::steady_clock::now();
    second = manager->transcribe(audio(1.0));
    secondWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  while (manager->gateWaiterCount() < 1) std::this_thread::yield();
  std::thread thirdThread([&] { third = manager->transcribe(audio(1.5)); });
  while (manager->gateWaiterCount() < 2) std::this_thread::yield();

  // Ungated reads go on while the gate is held.
  EXPECT_EQ(manager->liveTranscript(), "");
  const double held = 0.3;
  std::this_thread::sleep_for(std::chrono::duration<double>(held));
  fixture.head->release();
  first.join();
  secondThread.join();
  thirdThread.join();

  const auto log = feeds();
  ASSERT_EQ(log.size(), 3u);
  // The recordings differ in length, so the number of placeholders (7, 13 and 19) tells which
  // transcription a feed belongs to.
  const std::size_t rows[] = {audioRows(8000), audioRows(16000), audioRows(24000)};
  for (std::size_t f = 0; f < 3; ++f) {
    const Ids ids = feedIds(log[f]);
    EXPECT_EQ(static_cast<std::size_t>(std::count(ids.begin(), ids.end(), kAudioPlaceholder)), rows[f]) << f;
  }
  // The second waited at least `held` at the gate, which its processing time leaves out.
  EXPECT_LE(second.processingTime, secondWall - held);
  // A default result has a processing time of 0, for which the ratio is defined as 0.
  EXPECT_EQ(LFM3AudioTranscription{}.rtfx(), 0);
}

TEST_F(LFM3AudioManagerTests, FailuresReleaseTheGateAndConversionErrorsComeFirst) {
  make(scriptOf({kEnd, kH, kEnd}));
  // The failed call uses up the first script entry. The retry then gets kH and kEnd from calls 1
  // and 2, which makes call 3 the first call of the next transcription.
  fixture.head->failCall(0);
  EXPECT_THROW(manager->transcribe(audio(0.5)), platform::MLModelError);
  EXPECT_EQ(manager->transcribe(audio(0.5)).text, "h");

  fixture.head->holdCall(3);
  std::thread holding([&] { manager->transcribe(audio(0.5)); });
  fixture.head->waitUntilHeld();
  platform::testing::TemporaryDirectory temp;
  // The gate is released only after this line, so a conversion that waited for it would hang the
  // test.
  EXPECT_THROW(manager->transcribe(temp / "missing.wav"), platform::Error);  // did not wait at the gate
  fixture.head->release();
  holding.join();
}

TEST_F(LFM3AudioManagerTests, TheCoreAIBackboneIsRefusedBelowOS27AndRunsAbove) {
  make(scriptOf({kEnd}));
  // The path does not exist, yet the error is about the platform: the version is checked before
  // anything is loaded.
  EXPECT_EQ(lfm3Message([&] { LFM3AudioManager::makeCoreAIBackbone("/nowhere.aimodel", fixture.models.embedding); },
                        Kind::unsupportedPlatform),
            LFM3AudioError::kCoreAIUnsupportedMessage);

  ScopedOperatingSystemVersion os27({27, 0, 0});
  const auto samples = audio(1.0);
  const auto prompt = LFM3AudioConfig::asrPrompt(std::nullopt);
  // The length has to be known before the model is made, since the script must place "h" right
  // after the last prompt row.
  const std::size_t promptRows = encode(prompt.prefix).size() + audioRows(samples.size()) + encode(prompt.suffix).size();
  auto coreAI = makeCoreAI({promptRows});
  EXPECT_EQ(coreAI->backend(), LFM3AudioBackend::coreAI);
  const LFM3AudioTranscription result = coreAI->transcribe(samples);
  EXPECT_EQ(result.text, "h");
  EXPECT_EQ(result.tokenCount, 1);
  const auto log = bundle->runLog();
  ASSERT_EQ(log.size(), 3u);
  // The prefill takes all prompt rows but the last, which goes through "main" so that its logits
  // can choose the first id. The third run then feeds "h" alone, at position promptRows + 1.
  EXPECT_EQ(log[0], (platform::testing::ScriptedCoreAIBundle::RunRecord{"prefill", static_cast<std::int64_t>(promptRows - 1),
                                                                         static_cast<std::int64_t>(promptRows - 1)}));
  EXPECT_EQ(log[2], (platform::testing::ScriptedCoreAIBundle::RunRecord{"main", 1, static_cast<std::int64_t>(promptRows + 1)}));
}

// --- Live ---

TEST_F(LFM3AudioManagerTests, LiveChunksFeedThePromptThenTheCarriedIdAndRestartEvery31Chunks) {
  make(scriptOf({kEnd}));
  manager->startLiveTranscription();
  EXPECT_EQ(manager->appendLiveAudio(audio(0.5)), "");  // 48 frames: nothing runs
  EXPECT_TRUE(feeds().empty());
  manager->cancelLiveTranscription();

  manager->startLiveTranscription();
  EXPECT_EQ(manager->appendLiveAudio(liveAudio(32)), "");
  const auto log = feeds();
  ASSERT_EQ(log.size(), 32u);
  const Ids livePrompt = encode(LFM3AudioManager::kLivePrompt);
  EXPECT_EQ(feedIds(log[0]), joined({livePrompt, repeated(kAudioPlaceholder, 12)}));
  // A chunk adds 96 / 8 = 12 rows. The stop that ended the chunk before was not fed there, so it
  // goes in now, ahead of the new audio.
  for (std::size_t c = 1; c < 31; ++c) EXPECT_EQ(feedIds(log[c]), joined({Ids{kEnd}, repeated(kAudioPlaceholder, 12)})) << c;
  // The chunk at index 31 is the 32nd: after 31 chunks the context is dropped and the live prompt
  // is fed again in place of the carried id.
  EXPECT_EQ(feedIds(log[31]), joined({livePrompt, repeated(kAudioPlaceholder, 12)}));
  EXPECT_EQ(log[31].positions, static_cast<double>(log[31].rows.size()));  // the backbone was reset
}

TEST_F(LFM3AudioManagerTests, LiveChunksStopAtTheirLimits) {
  make(scriptOf({kH}));  // never stops
  manager->startLiveTranscription();
  // An ordinary chunk writes at most 48 tokens and the final one at most 96, each with one extra
  // feed for its opening rows: 49 and 97.
  EXPECT_EQ(manager->appendLiveAudio(liveAudio(1)), std::string(48, 'h'));
  EXPECT_EQ(manager->liveTranscript(), std::string(48, 'h'));
  EXPECT_EQ(feeds().size(), 49u);
  EXPECT_EQ(manager->finishLiveTranscription(), std::string(48 + 96, 'h'));
  const auto log = feeds();
  ASSERT_EQ(log.size(), 49u + 97u);
  // The script gives nothing but kH, so this id was not chosen by the model: a chunk cut off at
  // its limit still hands on kEnd.
  EXPECT_EQ(feedIds(log[49]).front(), kEnd);  // the final chunk carries the id on
  EXPECT_EQ(manager->liveTranscript(), "");
}

TEST_F(LFM3AudioManagerTests, TheFinalChunkStopsWhereAnOrdinaryOneWrites) {
  make(scriptOf({124899, kEnd, kH, 124899}));
  manager->startLiveTranscription();
  manager->appendLiveAudio(liveAudio(1));
  // 0.2 s is too short for a chunk, so it runs nothing and waits for the finish.
  manager->appendLiveAudio(audio(0.2));
  EXPECT_EQ(manager->finishLiveTranscription(), "h");
  const auto log = feeds();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(feedIds(log[1]), Ids{124899});  // written in the ordinary chunk
  EXPECT_EQ(feedIds(log[3]), Ids{kH});      // the final chunk stopped on 124899 unfed

  make(scriptOf({kH, kI, 124900}));
  manager->startLiveTranscription();
  // Finishing without any audio still runs a final chunk, and as the first of its session it opens
  // with the live prompt.
  EXPECT_EQ(manager->finishLiveTranscription(), "hi");
  const Ids first = feedIds(feeds().at(0));
  const Ids livePrompt = encode(LFM3AudioManager::kLivePrompt);
  EXPECT_TRUE(std::equal(livePrompt.begin(), livePrompt.end(), first.begin()));
}

// Appending and finishing need an open session, and starting needs that there is none. Finishing
// closes a session just as cancelling does, so a second finish is refused.
TEST_F(LFM3AudioManagerTests, SessionChecks) {
  make(scriptOf({kH, kEnd}));
  EXPECT_EQ(manager->liveTranscript(), "");
  EXPECT_EQ(lfm3Message([&] { manager->appendLiveAudio(audio(0.1)); }, Kind::noLiveSession), "");
  EXPECT_EQ(lfm3Message([&] { manager->finishLiveTranscription(); }, Kind::noLiveSession), "");

  manager->startLiveTranscription();
  EXPECT_EQ(manager->appendLiveAudio(liveAudio(1)), "h");
  EXPECT_EQ(lfm3Message([&] { manager->startLiveTranscription(); }, Kind::liveSessionActive), "");
  EXPECT_EQ(manager->liveTranscript(), "h");  // the first session is untouched
  manager->cancelLiveTranscription();
  EXPECT_EQ(manager->liveTranscript(), "");

  manager->startLiveTranscription();
  manager->finishLiveTranscription();
  EXPECT_EQ(lfm3Message([&] { manager->finishLiveTranscription(); }, Kind::noLiveSession), "");
}

TEST_F(LFM3AudioManagerTests, AFailedPrepareLeavesNoSessionAndAFailedAppendKeepsTheOldState) {
  fixture = testing::managerModels(scriptOf({kH, kEnd}));
  auto& stages = std::get<LFM3AudioModels::LanguageModel::CoreML>(fixture.models.languageModel.value).stages;
  // at() makes the test fail if the stage key is ever renamed, where operator[] would add an
  // unused entry. The error is thrown only when the stage is loaded, so building the manager
  // succeeds and the start is what fails.
  stages.at("0:prefill_13") = LFM3AudioStageModel::deferred([]() -> std::shared_ptr<platform::MLModel> {
    throw platform::MLModelError(platform::MLModelError::Kind::io, "no 13-row function");
  });
  manager = std::make_unique<LFM3AudioManager>(fixture.models);
  EXPECT_THROW(manager->startLiveTranscription(), platform::MLModelError);
  EXPECT_EQ(lfm3Message([&] { manager->appendLiveAudio(liveAudio(1)); }, Kind::noLiveSession), "");

  make(scriptOf({kH, kEnd}));
  manager->startLiveTranscription();
  EXPECT_EQ(manager->appendLiveAudio(liveAudio(1)), "h");
  // Calls 0 and 1 belonged to the first append, so call 2 is the opening feed of the next one.
  fixture.head->failCall(2);
  EXPECT_THROW(manager->appendLiveAudio(liveAudio(1)), platform::MLModelError);
  EXPECT_EQ(manager->liveTranscript(), "h");
  // No call has the number -1, so this turns the failure off.
  fixture.head->failCall(-1);
  EXPECT_EQ(manager->finishLiveTranscription(), "h");
}

TEST_F(LFM3AudioManagerTests, ASessionCancelledDuringAnAppendDoesNotComeBack) {
  // The Core AI backbone lets a start in while a feed runs (its prepare does nothing).
  ScopedOperatingSystemVersion os27({27, 0, 0});
  // Length of a session's first feed: the live prompt and one chunk's 12 rows. "h" is scripted for
  // the position right after it.
  const std::size_t chunkRows = encode(LFM3AudioManager::kLivePrompt).size() + 12;
  recordLiveEncoderCalls();
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "cancel and start" : "cancel");
    // The recorder belongs to the fixture and serves both rounds, so it is emptied for each.
    encoderCalls.clear();
    auto live = makeCoreAI({chunkRows});
    live->startLiveTranscription();
    bundle->holdRun(2);  // "main" of the first chunk, after its prefill
    std::string appended;
    // Three chunks are handed over in one append, so two are still to come when the session is
    // cancelled during the first.
    std::thread appending([&] { appended = live->appendLiveAudio(liveAudio(3)); });
    bundle->waitUntilHeld();
    live->cancelLiveTranscription();
    EXPECT_EQ(live->liveTranscript(), "");
    if (restart) live->startLiveTranscription();
    bundle->release();
    appending.join();
    EXPECT_EQ(appended, "h");  // the append's own text
    EXPECT_EQ(live->liveTranscript(), "");
    // The held chunk finished; the two after it never reached the encoder.
    EXPECT_EQ(encoderCalls, std::vector<double>{0});
    if (!restart) {
      EXPECT_EQ(lfm3Message([&] { live->appendLiveAudio(liveAudio(1)); }, Kind::noLiveSession), "");
      continue;
    }
    // The new session kept its fresh state: its first chunk resets and feeds the live prompt,
    // and its first encoder call starts from the caches its start reset.
    const std::size_t runs = bundle->runLog().size();
    EXPECT_EQ(live->appendLiveAudio(liveAudio(1)), "h");
    const auto log = bundle->runLog();
    ASSERT_GT(log.size(), runs);
    // The prefill covers all rows but the last, counted from an empty context. Without a reset,
    // the positions of the cancelled session would be added.
    EXPECT_EQ(log[runs].positions, static_cast<std::int64_t>(chunkRows - 1));
    // The second 0 means the new session's first encoder call saw no earlier call in the caches,
    // although the held append had used them.
    EXPECT_EQ(encoderCalls, (std::vector<double>{0, 0}));
  }
}

TEST_F(LFM3AudioManagerTests, ASessionStartedWhileOfflineWorkRunsEncodesFromFreshCaches) {
  ScopedOperatingSystemVersion os27({27, 0, 0});
  recordLiveEncoderCalls();
  // Hides the fixture's member of the same name; this one runs the Core AI backbone.
  auto manager = makeCoreAI({});
  bundle->holdRun(2);  // "main" of the first segment's prompt
  // 45 s is more than one segment, so offline work still has encoding to do after the session has
  // started.
  std::thread offline([&] { manager->transcribe(audio(45)); });
  bundle->waitUntilHeld();
  manager->startLiveTranscription();
  bundle->release();
  offline.join();  // its second segment ran the encoder after the start
  manager->appendLiveAudio(liveAudio(1));
  // A reset made only at the start would not be enough, since the offline segment encoded
  // afterwards changes the caches; the live call would then see a count above 0. Only calls of the
  // live function are recorded, hence the single entry.
  EXPECT_EQ(encoderCalls, std::vector<double>{0});
}

TEST_F(LFM3AudioManagerTests, OfflineLiveAndReadersOnThreeThreads) {
  make(scriptOf({kH, kEnd}));
  std::atomic<bool> done{false};
  std::thread offline([&] {
    for (int i = 0; i < 3; ++i) {
      try {
        manager->transcribe(audio(0.3));
      } catch (const LFM3AudioError& error) {
        // Whether a transcription meets the open session depends on timing, so this one refusal is
        // accepted. Any other kind of error fails the test.
        EXPECT_EQ(error.kind(), Kind::liveSessionActive);
      }
    }
  });
  std::thread live([&] {
    manager->startLiveTranscription();
    for (int i = 0; i < 3; ++i) manager->appendLiveAudio(liveAudio(1));
    manager->finishLiveTranscription();
    // Set last, so the reader keeps polling until the session has been finished.
    done = true;
  });
  std::thread reader([&] {
    while (!done) {
      const std::string text = manager->liveTranscript();
      // Offline and live feeds draw on the same script, so the single "h" may go to either. The
      // check therefore allows an empty transcript too and rejects only other characters.
      EXPECT_EQ(text.find_first_not_of('h'), std::string::npos);
    }
  });
  offline.join();
  live.join();
  reader.join();
}

}  // namespace
}  // namespace sonarelle
