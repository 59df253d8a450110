// The recogniser's life cycle, its derived state, token text and the roads from samples, buffers
// and files to one window.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "Foundation/URL.h"
#include "Logging/LogCapture.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelRuntime/MLPredictionOptions.h"
#include "RecognizerTestSupport.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using sonarelle::ASRConfig;
using sonarelle::AsrManager;
using sonarelle::AsrModels;
using sonarelle::AsrModelVersion;
using sonarelle::ASRResult;
using sonarelle::TdtDecoderState;
using namespace sonarelle::testing;

// Each test builds a manager from a doctored or readable model set, feeds it audio in which
// planAudio has planted tokens at chosen frames, and compares text, duration or error with fixed
// values. Errors are compared word for word through thrownDescription, so a change to either
// message below breaks these tests. State belongs to the caller: a TdtDecoderState is made outside
// the manager and passed into each transcription, while models, vocabulary and handlers stay in
// the manager across calls.
constexpr const char* kNotInitialized =
    "AsrManager not initialized. Call initialize() first.";
// The limit is 4800 samples, since 0.3 s × 16000 = 4800; a test below checks both sides of it.
constexpr const char* kInvalidAudio =
    "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";

// "the cats sat." in 2.5 s.
const TokenPlan kSentence{{5, kThe, 1, 0}, {12, kCat, 1, 1}, {13, kS, 0, 0}, {20, kSat, 1, 0},
                          {21, kPeriod, 0, 2}};
// At 16 kHz this is 40000 / 16000 = 2.5 s. The last planned token sits at frame 21, about 1.7 s in
// at 0.08 s a frame, so the whole plan fits.
constexpr int kSentenceSamples = 40000;

// Leaves just the two settings that decide how files are read open to the caller; the other values
// are the same for each test that uses it.
ASRConfig configWith(bool streamingEnabled, int streamingThreshold) {
  return ASRConfig(16000, sonarelle::TdtConfig::default_(), 1024, 4, streamingEnabled,
                   streamingThreshold);
}

// A new decoder state for each call keeps one transcription from influencing the next. Its size
// comes from the manager, which still reports two layers after cleanup, so a state can be made
// even where the call is expected to throw.
ASRResult transcribeSamples(AsrManager& manager, const std::vector<float>& samples) {
  TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
  return manager.transcribe(samples, state);
}

TEST(AsrManagerTests, TokensBecomeTextWithoutUnknownPiecesOrOuterBlanks) {
  AsrModels models = sharedTdtModelSet(AsrModelVersion::v3);
  // Holds the awkward pieces: an unknown marker, an empty piece, a bare tab, a bare line break and
  // a lone word marker. Id 42 is left out on purpose of the lookup cases, to stand for an id
  // without a piece.
  models.vocabulary = {{1, "\u2581good"}, {2, "\u2581day"}, {3, "<unk>"}, {4, ""},
                       {5, "\t"},         {6, "\n"},        {7, "\u2581"},  {8, "!"}};
  const auto manager = AsrManager::make(ASRConfig::default_(), models);
  // In the third case ids 3, 42 and 4 add nothing, so " good", " day" and "!" join to " good day!"
  // and the leading blank is trimmed.
  const struct {
    std::vector<int> ids;
    std::string text;
  } cases[] = {{{}, ""},
               {{1, 2}, "good day"},
               {{1, 3, 42, 4, 2, 8}, "good day!"},
               {{5, 1, 7, 5}, "good"},        // tabs and marker spaces trimmed
               {{1, 6}, "good\n"},            // line breaks are not blanks
               {{3, 42}, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    EXPECT_EQ(manager->convertTokensToText(c.ids), c.text);
  }
}

TEST(AsrManagerTests, DerivedStateFollowsTheAdoptedSet) {
  AsrModels splitWithoutEncoder = sharedTdtModelSet(AsrModelVersion::v3);
  splitWithoutEncoder.encoder = nullptr;
  AsrModels withoutJoint = sharedTdtModelSet(AsrModelVersion::tdtCtc110m);
  withoutJoint.joint = nullptr;
  AsrModels laddered = sharedTdtModelSet(AsrModelVersion::v3);
  // Both rungs can share one encoder because nothing is decoded here; the test reads back just
  // their seconds.
  laddered.encoderLadder = {{5.0, 501, laddered.encoder}, {10.0, 1001, laddered.encoder}};
  // Availability and derived values are separate: a set lacking its encoder or joint is not
  // available, yet layer count and mel context still follow its version. An override in the
  // configuration beats the version's own mel setting in both directions, as the v3 and v2 pairs
  // show.
  const struct {
    const char* name;
    std::optional<AsrModels> models;
    std::optional<bool> melOverride;
    bool available;
    int layers;
    bool melChunkContext;
    std::vector<double> ladderSeconds;
  } cases[] = {
      {"no set", std::nullopt, std::nullopt, false, 2, true, {}},
      {"v3", sharedTdtModelSet(AsrModelVersion::v3), std::nullopt, true, 2, false, {}},
      {"v3, overridden", sharedTdtModelSet(AsrModelVersion::v3), true, true, 2, true, {}},
      {"v2", sharedTdtModelSet(AsrModelVersion::v2), std::nullopt, true, 2, true, {}},
      {"v2, overridden", sharedTdtModelSet(AsrModelVersion::v2), false, true, 2, false, {}},
      {"tdtJa", sharedTdtModelSet(AsrModelVersion::tdtJa), std::nullopt, true, 2, false, {}},
      {"fused front end", sharedTdtModelSet(AsrModelVersion::tdtCtc110m), std::nullopt, true, 1,
       true, {}},
      {"split without encoder", splitWithoutEncoder, std::nullopt, false, 2, false, {}},
      {"without joint", withoutJoint, std::nullopt, false, 1, true, {}},
      {"with a ladder", laddered, std::nullopt, true, 2, false, {5.0, 10.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = AsrManager::make(
        ASRConfig(16000, sonarelle::TdtConfig::default_(), 1024, 4, true, 480000, c.melOverride),
        c.models);
    EXPECT_EQ(manager->isAvailable(), c.available);
    EXPECT_EQ(manager->decoderLayerCount(), c.layers);
    EXPECT_EQ(manager->melChunkContext(), c.melChunkContext);
    EXPECT_EQ(manager->encoderLadderSeconds(), c.ladderSeconds);
    EXPECT_EQ(manager->asrModels().has_value(), c.models.has_value());

    // Cleanup must bring back the values of a manager without a set, so the one-layer case goes
    // from 1 back to 2.
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(manager->decoderLayerCount(), 2);
    // The override lives in the configuration, not in the set, and so outlasts cleanup: overridden
    // v2 stays false, while plain v3 goes from false to true.
    EXPECT_EQ(manager->melChunkContext(), c.melOverride.value_or(true));
    EXPECT_TRUE(manager->encoderLadderSeconds().empty());
    EXPECT_FALSE(manager->asrModels());
  }
}

TEST(AsrManagerTests, AdoptionTakesThePunctuationOfTheVocabularyAndCleanupKeepsTheVocabulary) {
  const auto manager = AsrManager::make();
  // Before a set is adopted there is no vocabulary to search, so these built-in ids apply.
  EXPECT_EQ(manager->punctuationTokenIds(), (std::set<int>{7883, 7956, 8020}));
  EXPECT_TRUE(manager->vocabulary().empty());

  AsrModels models = sharedTdtModelSet(AsrModelVersion::v3);
  // Sentence marks count even behind a word marker or a space, so ids 2, 3, 4 and 6 are expected
  // below. The comma, id 5, is not among them.
  models.vocabulary = {{1, "\u2581hi"}, {2, "."}, {3, "\u2581?"}, {4, " !"}, {5, ","}, {6, "\u3002"}};
  // Must exist before loadModels, or the first two expected log lines would be missed.
  platform::LogCapture log;
  manager->loadModels(models);
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_EQ(manager->punctuationTokenIds(), (std::set<int>{2, 3, 4, 6}));
  EXPECT_EQ(manager->convertTokensToText({1, 2}), "hi.");

  manager->cleanup();
  EXPECT_EQ(manager->convertTokensToText({1, 2}), "hi.");
  EXPECT_EQ(manager->punctuationTokenIds(), (std::set<int>{2, 3, 4, 6}));
  // Half a second is long enough to pass the length check, so the error can come just from the
  // missing models. Text conversion above still works at this point because it needs the
  // vocabulary alone.
  EXPECT_EQ(thrownDescription([&] { transcribeSamples(*manager, std::vector<float>(8000, 0.0f)); }),
            kNotInitialized);
  // Loading again after cleanup makes the same manager usable; no new one has to be built.
  manager->loadModels(readableModelSet(AsrModelVersion::v3));
  EXPECT_EQ(transcribeSamples(*manager, planAudio(kSentence, kSentenceSamples, 8192)).text,
            "the cats sat.");

  std::vector<std::string> lines;
  // Other categories are ignored. The exact list compared afterwards also shows that neither the
  // refused call nor the successful one logs under "ASR".
  for (const auto& record : log.records()) {
    if (record.category == "ASR") lines.push_back(record.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Loading AsrManager with provided models",
                                             "AsrManager loaded successfully with provided models",
                                             "AsrManager resources cleaned up",
                                             "Loading AsrManager with provided models",
                                             "AsrManager loaded successfully with provided models"}));
}

TEST(AsrManagerTests, ShortAudioIsRefusedAndOneWindowIsDecoded) {
  const auto manager = readableManager();
  const auto stream = manager->transcriptionProgressStream();

  EXPECT_EQ(thrownDescription([&] { transcribeSamples(*manager, std::vector<float>(4799, 0.0f)); }),
            kInvalidAudio);
  // Exactly at the limit the audio is accepted. Silence yields no tokens, so the text is empty and
  // the confidence falls to its lower bound of 0.1.
  const ASRResult shortest = transcribeSamples(*manager, std::vector<float>(4800, 0.0f));
  EXPECT_EQ(shortest.text, "");
  EXPECT_DOUBLE_EQ(shortest.duration, 0.3);
  EXPECT_FLOAT_EQ(shortest.confidence, 0.1f);

  // A whole window: a token in its last frames is decoded.
  const TokenPlan plan{{10, kThe, 0, 0}, {183, kCat, 0, 0}};
  // Frame 183 begins at sample 183 × 1280 = 234240 of 240000, so losing even the last half second
  // of the window would lose "cat".
  const ASRResult window = transcribeSamples(*manager, planAudio(plan, 240000, 8192));
  EXPECT_EQ(window.text, "the cat");
  EXPECT_DOUBLE_EQ(window.duration, 15.0);
  EXPECT_GE(window.processingTime, 0.0);

  // Read after the runs have ended, so the 0 must still be waiting in the stream opened before
  // them.
  EXPECT_EQ(stream.next(), 0.0);
}

TEST(AsrManagerTests, WithoutACompleteSetEveryRoadIsRefused) {
  AsrModels split = sharedTdtModelSet(AsrModelVersion::v3);
  split.encoder = nullptr;
  platform::testing::TemporaryDirectory directory;
  const auto file = directory / "a.wav";
  // The file is real and holds 0.5 s, which rules out a file error or a length error as the cause
  // of the refusals below.
  platform::testing::writeFile(file, platform::testing::pcm16Wav(std::vector<std::int16_t>(8000), 16000));
  // Covers no set at all and a set that lacks its encoder; both must give the same message on all
  // three roads.
  for (const auto& models : {std::optional<AsrModels>(), std::optional<AsrModels>(split)}) {
    const auto manager = AsrManager::make(ASRConfig::default_(), models);
    TdtDecoderState state = TdtDecoderState::make(2);
    EXPECT_EQ(thrownDescription([&] { manager->transcribe(std::vector<float>(8000, 0.0f), state); }),
              kNotInitialized);
    EXPECT_EQ(thrownDescription([&] { manager->transcribe(platform::URL::fileURL(file), state); }),
              kNotInitialized);
    EXPECT_EQ(thrownDescription([&] { manager->transcribeDiskBacked(platform::URL::fileURL(file), state); }),
              kNotInitialized);
  }
}

TEST(AsrManagerTests, BuffersInTheTargetFormatAreCopiedAndOthersConverted) {
  const auto manager = readableManager();
  const std::vector<float> sentence = planAudio(kSentence, kSentenceSamples, 8192);
  const auto target = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  const auto copied = platform::AVAudioPCMBuffer::make(target, kSentenceSamples);
  // The size given to make is a capacity; the frame length says how many frames count as audio, so
  // it has to be set as well.
  copied->setFrameLength(kSentenceSamples);
  std::copy(sentence.begin(), sentence.end(), copied->floatChannelData()[0]);
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_EQ(manager->transcribe(*copied, state).text, "the cats sat.");

  // 2 s at 44.1 kHz in two channels, quiet enough to hold no token.
  const auto stereo = *platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 44100, 2, false);
  const auto converted = platform::AVAudioPCMBuffer::make(stereo, 88200);
  converted->setFrameLength(88200);
  const std::vector<float> tone = platform::testing::tone(440, 44100, 88200, 0.2);
  // The format is not interleaved, so each channel has its own memory and must be filled
  // separately.
  for (int channel = 0; channel < 2; ++channel) {
    std::copy(tone.begin(), tone.end(), converted->floatChannelData()[channel]);
  }
  const ASRResult result = manager->transcribe(*converted, state);
  // Resampling 88200 frames from 44.1 to 16 kHz gives about 32000 samples. The margin of 0.01 s
  // allows for a difference of some 160 of them.
  EXPECT_NEAR(result.duration, 2.0, 0.01);
  EXPECT_EQ(result.text, "");
}

TEST(AsrManagerTests, FilesUpToTheStreamingThresholdAreReadIntoMemory) {
  platform::testing::TemporaryDirectory directory;
  // Pads the same sentence with silence to the wanted length, so the files differ in length and
  // not in speech. Both lengths stay below the 240000 samples of one window.
  const auto fileOf = [&](int samples) {
    std::vector<float> audio = planAudio(kSentence, kSentenceSamples, 8192);
    audio.resize(static_cast<std::size_t>(samples), 0.0f);
    const auto path = directory / ("sentence-" + std::to_string(samples) + ".wav");
    // Format tag 3 is 32-bit float in a WAV file, here mono at 16 kHz, so the planted sample
    // values are stored without rounding to integers.
    platform::testing::writeFile(
        path, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                           platform::testing::dataChunkFloat(audio)}));
    return platform::URL::fileURL(path);
  };
  const auto atThreshold = fileOf(160000);
  const auto beyond = fileOf(160001);
  // The text must not depend on the road taken: 160000 samples equal the threshold and are read
  // into memory, and 160001 go to disk unless streaming is off.
  const struct {
    const char* name;
    bool streaming;
    platform::URL url;
    const char* outcome;  // the text, or the error
  } cases[] = {
      {"at the threshold", true, atThreshold, "the cats sat."},
      {"one sample more, disk-backed", true, beyond, "the cats sat."},
      {"one sample more, streaming off", false, beyond, "the cats sat."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The threshold is part of the configuration, so each case needs its own manager.
    const auto manager = AsrManager::make(configWith(c.streaming, 160000),
                                          readableModelSet(AsrModelVersion::v3));
    TdtDecoderState state = TdtDecoderState::make(2);
    std::string outcome;
    // thrownDescription returns "no error" when nothing is thrown. Folding text and error into one
    // value makes a failing case print the error message instead of an empty text.
    const std::string error = thrownDescription([&] { outcome = manager->transcribe(c.url, state).text; });
    EXPECT_EQ(error == "no error" ? outcome : error, c.outcome);
  }

  // A file that cannot be opened fails with the file API's error.
  const auto manager = readableManager();
  TdtDecoderState state = TdtDecoderState::make(2);
  EXPECT_THROW(manager->transcribe(platform::URL::fileURL(directory / "missing.wav"), state),
               platform::Error);
}

TEST(AsrManagerTests, HandlerAndPredictionOptionsAreKept) {
  const auto manager = AsrManager::make();
  EXPECT_FALSE(manager->windowHandler());
  int calls = 0;
  // Adds the index instead of counting, so a total of 3 proves both that the handler ran once and
  // that it received the window with index 3.
  manager->setWindowHandler([&](const AsrManager::WindowProgress& window) { calls += window.index; });
  ASSERT_TRUE(manager->windowHandler());
  manager->windowHandler()({.index = 3, .windowCount = 4, .startSeconds = 0, .endSeconds = 1, .text = "a"});
  EXPECT_EQ(calls, 3);
  manager->setWindowHandler(nullptr);
  EXPECT_FALSE(manager->windowHandler());

  const auto options = manager->predictionOptions();
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->outputBackings.empty());
  // Asking twice must give the same options object, not a fresh one for each call.
  EXPECT_EQ(manager->predictionOptions(), options);
}

}  // namespace
