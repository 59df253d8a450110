// The pipeline: one window, long audio in overlapping windows, the joining of token streams,
// and the failures around the encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Cohere/CohereAsrError.h"
#include "ASR/Cohere/CoherePipeline.h"
#include "CohereFixtures.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using platform::MLMultiArrayDataType;
using Language = CohereAsrConfig::Language;
using Result = CoherePipeline::TranscriptionResult;

// These two go in as the last two arguments of the transcribe calls, except in the concurrency
// test, where the Korean calls pass 1.5 and 2 instead.
constexpr float kOff = 1.0f;
constexpr int kNoBan = 0;

using testing::noise;

// The encoder input the pipeline should build for `audio`: its features cut or padded to 3,500
// frames, row-major.
std::vector<double> expectedFeatures(std::span<const float> audio) {
  const auto mel = testing::fixtureMel();
  CohereMelSpectrogram::Output output = mel->compute(audio);
  // Only the `mel` member is moved from, so `output.validFrames` can still be read in the same
  // call, whatever order the arguments are evaluated in.
  const auto padded = CohereMelSpectrogram::padOrTruncate(std::move(output.mel), output.validFrames, 3500);
  std::vector<double> values;
  values.reserve(128 * 3500);
  // Each row holds one mel bin over 3,500 frames, so the rows laid end to end give 128 * 3,500 =
  // 448,000 values in the order of the encoder's {1, 128, 3500} input.
  for (const auto& row : padded.mel) values.insert(values.end(), row.begin(), row.end());
  return values;
}

std::vector<std::string> debugLines(const platform::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const platform::LogRecord& record : capture.records()) {
    // Filtering on both level and category keeps records of other components out of the line
    // counts that the window tests assert.
    if (record.type == platform::OSLogType::debug && record.category == "CoherePipeline") {
      lines.push_back(record.message);
    }
  }
  return lines;
}

// Fixture for the tests that run models. `load` builds a scripted decoder and an encoder in the
// temporary directory, a test may then swap either model for a recording or failing wrapper, and
// the transcribe helpers run the one shared pipeline on the result. Wrappers must be in place
// before the call, since the pipeline uses whatever the `LoadedModels` passed to it holds.
class CoherePipelineTests : public ::testing::Test {
 protected:
  // Float32 caches: the runtime moves half-precision inputs element by element, ten times slower.
  CoherePipeline::LoadedModels load(std::vector<int> generated,
                                    testing::EncoderKind encoder = testing::EncoderKind::float32) {
    testing::FixtureDecoder decoder;
    // `generated` is what the decoder emits once the prompt is consumed. The scripts end in 3,
    // which stops decoding and is left out of the result: {100, 3} gives the ids {100}.
    decoder.script = testing::afterPrompt(generated);
    decoder.cacheType = MLMultiArrayDataType::float32;
    return testing::writeAndLoadFixture(directory_.path(), decoder, encoder);
  }
  // Replaces the encoder in the caller's struct and returns the same recorder, so the test can
  // inspect it after the call. `names` lists the inputs whose values the test will compare; shape
  // and data type are also read for inputs not listed.
  static std::shared_ptr<testing::RecordingModel> recordEncoder(CoherePipeline::LoadedModels& models,
                                                                std::set<std::string> names) {
    auto recorder = std::make_shared<testing::RecordingModel>(models.encoder, std::move(names));
    models.encoder = recorder;
    return recorder;
  }
  Result transcribe(std::span<const float> audio, const CoherePipeline::LoadedModels& models) {
    return pipeline_.transcribe(audio, models, Language::english, std::nullopt, kOff, kNoBan);
  }
  Result transcribeLong(std::span<const float> audio, const CoherePipeline::LoadedModels& models,
                        std::optional<int> maxNewTokens = std::nullopt) {
    return pipeline_.transcribeLong(audio, models, Language::english, maxNewTokens, kOff, kNoBan);
  }

  CoherePipeline pipeline_{testing::fixtureMel()};
  platform::testing::TemporaryDirectory directory_;
};

TEST_F(CoherePipelineTests, AudioShorterThanOneHopIsRefusedBeforeTheEncoder) {
  CoherePipeline::LoadedModels models = load({100, 3});
  const auto encoder = recordEncoder(models, {});
  // A hop is 160 samples, so 159 is the longest input that still yields no frame; 0 covers the
  // empty span.
  for (std::size_t samples : {0, 100, 159}) {
    SCOPED_TRACE(samples);
    try {
      transcribeLong(noise(samples), models);
      // A non-fatal failure lets the loop go on to the remaining lengths, where FAIL would leave
      // the test.
      ADD_FAILURE() << "transcribed";
    } catch (const CohereAsrError& error) {
      EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
      EXPECT_EQ(error.message(), "Audio too short to extract mel features");
    }
  }
  // The recorder lives across the whole loop, so an encoder call for any of the three lengths
  // would show here.
  EXPECT_TRUE(encoder->calls().empty());
}

// The smallest accepted input. 160 / 160 gives one mel frame, and 1 * 438 / 3500 = 0.125 encoder
// frames rounds up to 1, so the decoder may attend to a single position even though the encoder
// input is padded to full size.
TEST_F(CoherePipelineTests, OneHopOfAudioIsOneMelFrameAndOneEncoderFrame) {
  CoherePipeline::LoadedModels models = load({100, 3});
  const auto encoder = recordEncoder(models, {"feature_length"});
  auto decoder = std::make_shared<testing::RecordingModel>(models.decoder, std::set<std::string>{"cross_attention_mask"});
  models.decoder = decoder;
  const Result result = transcribe(noise(160), models);
  EXPECT_EQ(result.tokenIds, std::vector<int>{100});
  EXPECT_EQ(result.text, "Hello");
  const auto calls = encoder->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& inputs = calls[0].inputs;
  EXPECT_EQ(inputs.at("feature_length").values, std::vector<double>{1});
  EXPECT_EQ(inputs.at("feature_length").dataType, MLMultiArrayDataType::int32);
  EXPECT_EQ(inputs.at("input_features").shape, (std::vector<int>{1, 128, 3500}));
  EXPECT_EQ(inputs.at("input_features").dataType, MLMultiArrayDataType::float32);
  // The mask is additive: 0 leaves a position visible and -10000 suppresses it. Only the first of
  // the 438 encoder positions comes from real audio.
  std::vector<double> cross(438, -10000.0);
  cross[0] = 0;
  EXPECT_EQ(decoder->calls().at(0).inputs.at("cross_attention_mask").values, cross);
}

// The expected count is featureLength * 438 / 3500 rounded up, then limited to encoderSeqLen and
// raised to at least 1. For 200 mel frames that is 25.03, so 26; for 8 it is 1.001, so 2. Rounding
// down would mask off the encoder frame that holds the last bit of audio.
TEST(CoherePipelineStaticTests, EncoderValidFramesScaleTheMelFramesUpAndStayInRange) {
  struct Row {
    int featureLength, encoderSeqLen, expected;
  };
  // The rows with 400 and 500 show that the scale uses the fixed 438 while the actual sequence
  // length only caps it: 400 cuts the result, 500 does not raise it. Zero mel frames or a zero
  // sequence length still give 1.
  for (const Row& row : {Row{3500, 438, 438}, Row{3500, 400, 400}, Row{3500, 500, 438}, Row{1, 438, 1},
                         Row{8, 438, 2}, Row{200, 438, 26}, Row{500, 438, 63}, Row{0, 438, 1}, Row{100, 0, 1}}) {
    SCOPED_TRACE(std::to_string(row.featureLength) + " of " + std::to_string(row.encoderSeqLen));
    EXPECT_EQ(CoherePipeline::encoderValidFrames(row.featureLength, row.encoderSeqLen, 3500, 438), row.expected);
  }
  EXPECT_EQ(CoherePipeline::encoderValidFrames(10, 438, 0, 438), 438);  // no mel frames: all of E
}

// 560,000 samples are exactly 3,500 frames of 160, the most one window holds. At this length
// `transcribeLong` makes one encoder call and logs no window line; the windowing test shows that
// one more sample brings a second window.
TEST_F(CoherePipelineTests, OneWindowTakesAllThirtyFiveSecondsWithoutAWindowLine) {
  CoherePipeline::LoadedModels models = load({100, 101, 3});
  const auto encoder = recordEncoder(models, {"feature_length"});
  auto decoder = std::make_shared<testing::RecordingModel>(models.decoder, std::set<std::string>{"cross_attention_mask"});
  models.decoder = decoder;
  platform::LogCapture capture;
  const Result result = transcribeLong(noise(560000), models);
  EXPECT_EQ(result.text, "Hello world");
  const auto calls = encoder->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].inputs.at("feature_length").values, std::vector<double>{3500});
  // With all 3,500 frames valid, none of the 438 positions is masked.
  EXPECT_EQ(decoder->calls().at(0).inputs.at("cross_attention_mask").values, std::vector<double>(438, 0.0));
  EXPECT_TRUE(debugLines(capture).empty());
}

// Unlike `transcribeLong`, `transcribe` never moves on to a second window: 640,000 samples make
// 4,000 mel frames, of which the last 500 are dropped.
TEST_F(CoherePipelineTests, TranscribeDecodesOnlyTheFirstWindowOfLongerAudio) {
  CoherePipeline::LoadedModels models = load({100, 3});
  const auto encoder = recordEncoder(models, {"input_features", "feature_length"});
  const std::vector<float> audio = noise(640000);  // 40 s
  EXPECT_EQ(transcribe(audio, models).tokenIds, std::vector<int>{100});
  const auto calls = encoder->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].inputs.at("feature_length").values, std::vector<double>{3500});
  // The statistics cover all 40 s before the features are cut to 35.
  EXPECT_EQ(calls[0].inputs.at("input_features").values, expectedFeatures(audio));
}

// Windows are 560,000 samples long and start 480,000 apart, so neighbours share 80,000 samples, or
// 5 s. A further window opens only while the previous one ends before the audio does. The rows sit
// on both sides of that edge: 1,040,000 samples end exactly with the second window, and one sample
// more opens a third at 960,000.
TEST_F(CoherePipelineTests, LongAudioIsCutIntoOverlappingWindows) {
  struct Window {
    std::size_t start, end;
  };
  struct Row {
    std::size_t samples;
    std::vector<Window> windows;
    std::vector<std::string> seconds;  // the debug lines' spans
  };
  // The logged spans are whole seconds rounded down: sample 560,001 at 16,000 per second is still
  // shown as 35s.
  const std::vector<Row> rows = {
      {560001, {{0, 560000}, {480000, 560001}}, {"0 [0s, 35s)", "1 [30s, 35s)"}},
      {960000, {{0, 560000}, {480000, 960000}}, {"0 [0s, 35s)", "1 [30s, 60s)"}},
      {1040000, {{0, 560000}, {480000, 1040000}}, {"0 [0s, 35s)", "1 [30s, 65s)"}},
      {1040001, {{0, 560000}, {480000, 1040000}, {960000, 1040001}}, {"0 [0s, 35s)", "1 [30s, 65s)", "2 [60s, 65s)"}},
  };
  CoherePipeline::LoadedModels models = load({100, 101, 3});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.samples);
    // Each row wraps a fresh copy, so its recorder starts with no calls and sits directly on the
    // plain encoder instead of on the previous row's recorder.
    CoherePipeline::LoadedModels recorded = models;
    const auto encoder = recordEncoder(recorded, {"input_features", "feature_length"});
    const std::vector<float> audio = noise(row.samples);
    platform::LogCapture capture;
    transcribeLong(audio, recorded);

    const auto calls = encoder->calls();
    ASSERT_EQ(calls.size(), row.windows.size());
    const std::vector<std::string> lines = debugLines(capture);
    ASSERT_EQ(lines.size(), row.windows.size());
    for (std::size_t w = 0; w < row.windows.size(); ++w) {
      SCOPED_TRACE(w);
      const Window window = row.windows[w];
      const std::span<const float> samples(audio.data() + window.start, window.end - window.start);
      // The expected features are computed from the window's own slice, which pins down that mel
      // statistics are taken per window and not over the whole recording.
      EXPECT_EQ(calls[w].inputs.at("input_features").values, expectedFeatures(samples));
      // An incomplete hop adds no frame: the last window of the 1,040,001 sample row has 80,001
      // samples and so 500 frames.
      const double frames = static_cast<double>(std::min<std::size_t>(samples.size() / 160, 3500));
      EXPECT_EQ(calls[w].inputs.at("feature_length").values, std::vector<double>{frames});
      // The interval's brackets and parenthesis are regex syntax, so each gets a backslash first:
      // "0 [0s, 35s)" becomes "0 \[0s, 35s\)". The two tokens are 100 and 101; the closing 3 is
      // not counted.
      const std::regex line("Window " + std::regex_replace(row.seconds[w], std::regex(R"([\[\]()])"), R"(\$&)") +
                            R"(: 2 tokens, encoder \d+\.\d\ds, decoder \d+\.\d\ds)");
      // `regex_match` must cover the whole line, so a trailing ", hit cap" would fail here.
      EXPECT_TRUE(std::regex_match(lines[w], line)) << lines[w];
    }
  }
}

// The join keeps the prefix up to the end of the common run, then the suffix from just after its
// own copy of the run. Where no run qualifies, the streams are simply put end to end, so a
// doubtful overlap repeats ids rather than losing them.
TEST(CoherePipelineStaticTests, TokenStreamsJoinAtTheirLongestCommonRun) {
  struct Row {
    const char* name;
    std::vector<int> prefix, suffix;
    std::vector<int> expected;
  };
  std::vector<int> longTail(48);
  for (int i = 0; i < 48; ++i) longTail[static_cast<std::size_t>(i)] = 1000 + i;
  // A run of five ending 38 ids before the end of the tail, 20 ids into the head: 38 + 20 > 48.
  std::vector<int> farHead(40, 7);
  // Puts ids 1005 to 1009 at positions 15 to 19 of the head; in the tail they stand at positions 5
  // to 9.
  for (int i = 0; i < 5; ++i) farHead[static_cast<std::size_t>(15 + i)] = 1005 + i;
  // Plain concatenation, 88 ids. Joining at the run would keep only 10 ids of the tail and 20 of
  // the head.
  std::vector<int> farJoined = longTail;
  farJoined.insert(farJoined.end(), farHead.begin(), farHead.end());
  // In the equal-runs row, joining at the first 5, 6, 7, 8 would give 5, 6, 7, 8, 1 and lose the
  // ids after it. Taking the later copy keeps all nine prefix ids and adds only the 1.
  const std::vector<Row> rows = {
      {"overlap kept once", {1, 2, 3, 12, 13, 14, 15}, {12, 13, 14, 15, 16, 17}, {1, 2, 3, 12, 13, 14, 15, 16, 17}},
      {"a run of three is too short", {1, 2, 3, 13, 14, 15}, {13, 14, 15, 16, 17}, {1, 2, 3, 13, 14, 15, 13, 14, 15, 16, 17}},
      {"of equal runs the later one in the prefix wins", {5, 6, 7, 8, 0, 5, 6, 7, 8}, {5, 6, 7, 8, 1}, {5, 6, 7, 8, 0, 5, 6, 7, 8, 1}},
      {"a run too far into both fails the window test", longTail, farHead, farJoined},
      {"empty prefix", {}, {1, 2}, {1, 2}},
      {"empty suffix", {1, 2}, {}, {1, 2}},
      {"nothing in common", {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"the same stream twice", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 48 is the limit of the window test and 4 the shortest run that counts as an overlap.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(row.prefix, row.suffix, 48, 4), row.expected);
  }
  // With no minimum run, streams with nothing in common still lose nothing.
  EXPECT_EQ(CoherePipeline::mergeTokenStreams({1, 2}, {3}, 48, 0), (std::vector<int>{1, 2, 3}));
}

TEST_F(CoherePipelineTests, ALongResultIsTheMergedStreamAndCountsCappedWindows) {
  const std::vector<float> audio = noise(1120000);  // 70 s: three windows
  CoherePipeline::LoadedModels models = load({100, 101, 104, 106, 3});
  // Every window decodes the same four ids; their runs overlap completely.
  Result whole = transcribeLong(audio, models);
  // Four equal ids just reach the minimum run, so three identical windows collapse into one
  // stream.
  EXPECT_EQ(whole.tokenIds, (std::vector<int>{100, 101, 104, 106}));
  EXPECT_EQ(whole.text, "Hello worlda again");
  EXPECT_EQ(whole.cappedWindows, 0);
  EXPECT_GE(whole.encoderSeconds, 0);
  EXPECT_GE(whole.decoderSeconds, 0);
  // Clock times vary between runs, so only signs and order are checked; the total may also include
  // work outside the two models.
  EXPECT_GE(whole.totalSeconds, whole.encoderSeconds + whole.decoderSeconds);

  // Capped at three ids, the runs are too short to join: the windows follow each other.
  platform::LogCapture capture;
  // The cap is reached before the script gets to 106 or the closing 3, so all three windows count
  // as capped, and three ids stay below the minimum run of four.
  Result capped = transcribeLong(audio, models, 3);
  EXPECT_EQ(capped.tokenIds, (std::vector<int>{100, 101, 104, 100, 101, 104, 100, 101, 104}));
  EXPECT_EQ(capped.text, CoherePipeline::convertTokensToText(capped.tokenIds, models.vocabulary));
  EXPECT_EQ(capped.cappedWindows, 3);
  const std::vector<std::string> lines = debugLines(capture);
  // The capture began after the uncapped call, so these three lines belong to the capped one
  // alone.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_TRUE(line.ends_with("s, hit cap")) << line;
}

// 600,000 samples need two windows. The first succeeds and the second throws, and the caller gets
// the exception instead of a partial transcript.
TEST_F(CoherePipelineTests, AFailureInAnyWindowFailsTheWholeCall) {
  CoherePipeline::LoadedModels models = load({100, 3});
  auto encoder = std::make_shared<platform::FaultInjectingModel>(models.encoder);
  // Calls are counted from 1, so this hits the second window. The model's error must arrive as it
  // was thrown, not wrapped in a `CohereAsrError`.
  encoder->failOnCall(2, std::make_exception_ptr(platform::MLModelError(platform::MLModelError::Kind::generic, "window 2")));
  models.encoder = encoder;
  try {
    transcribeLong(noise(600000), models);
    FAIL() << "transcribed";
  } catch (const platform::MLModelError& error) {
    EXPECT_EQ(error.errorDescription(), "window 2");
  }
  // The failing call is counted too: two means that the window was not tried again.
  EXPECT_EQ(encoder->callCount(), 2);
}

TEST_F(CoherePipelineTests, EncoderOutputsThatCannotBeReadFailWithTheirReason) {
  struct Row {
    const char* name;
    testing::EncoderKind kind;
    platform::FaultInjectingModel::OutputTransform transform;
    std::string expected;
  };
  // Here the feature exists but holds a double. It must be reported just like a missing one, since
  // neither gives an array to read.
  auto scalarStates = [](std::shared_ptr<platform::MLFeatureProvider>) {
    return std::make_shared<platform::MLDictionaryFeatureProvider>(
        std::map<std::string, platform::MLFeatureValue>{{"hidden_states", platform::MLFeatureValue::withDouble(1)}});
  };
  const std::vector<Row> rows = {
      {"no hidden states", testing::EncoderKind::float32, platform::removingFeature("hidden_states"),
       "Encoding failed: Encoder output missing 'hidden_states'"},
      {"hidden states not an array", testing::EncoderKind::float32, scalarStates,
       "Encoding failed: Encoder output missing 'hidden_states'"},
      {"hidden states of rank 1", testing::EncoderKind::rank1, nullptr,
       "Encoding failed: Encoder output 'hidden_states' has rank 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CoherePipeline::LoadedModels models = load({100, 3}, row.kind);
    // The rank 1 row has no transform because its encoder itself produces the bad shape; it runs
    // unwrapped.
    if (row.transform) {
      auto encoder = std::make_shared<platform::FaultInjectingModel>(models.encoder);
      encoder->setOutputTransform(row.transform);
      models.encoder = encoder;
    }
    try {
      transcribe(noise(16000), models);
      ADD_FAILURE() << "transcribed";
    } catch (const CohereAsrError& error) {
      EXPECT_EQ(error.kind(), CohereAsrError::Kind::encodingFailed);
      // `errorDescription` includes the "Encoding failed: " prefix for the kind, so the whole text
      // shown to a caller is fixed here.
      EXPECT_EQ(error.errorDescription(), row.expected);
    }
  }
}

// The states must reach the decoder without conversion to float32, although the caches in this
// fixture are float32. All 438 positions are handed over, even though one second of audio (100 mel
// frames) fills only 13 of them.
TEST_F(CoherePipelineTests, HalfPrecisionEncoderStatesGoToTheDecoderAsTheyAre) {
  CoherePipeline::LoadedModels models = load({100, 101, 3}, testing::EncoderKind::float16);
  auto decoder = std::make_shared<testing::RecordingModel>(models.decoder, std::set<std::string>{});
  models.decoder = decoder;
  EXPECT_EQ(transcribe(noise(16000), models).text, "Hello world");
  const auto calls = decoder->calls();
  // `states` refers into the local `calls`, which therefore has to stay alive until the checks
  // below are done.
  const auto& states = calls.at(0).inputs.at("encoder_hidden_states");
  EXPECT_EQ(states.dataType, MLMultiArrayDataType::float16);
  EXPECT_EQ(states.shape, (std::vector<int>{1, 438, 4}));
}

TEST_F(CoherePipelineTests, AFrontEndOfFewerMelRowsThanTheEncoderTakesIsRefused) {
  CoherePipeline::LoadedModels models = load({100, 3});
  const auto encoder = recordEncoder(models, {});
  CohereMelSpectrogram::Config config = testing::fixtureMelConfig();
  // The fixture's shared pipeline has the matching 128 rows, so this test builds its own with a
  // narrower front end.
  config.nMels = 64;
  CoherePipeline narrow(std::make_unique<CohereMelSpectrogram>(config));
  try {
    narrow.transcribe(noise(16000), models, Language::english, std::nullopt, kOff, kNoBan);
    FAIL() << "transcribed";
  } catch (const CohereAsrError& error) {
    EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
    EXPECT_EQ(error.message(), "mel front end gives 64 rows; the encoder takes 128");
  }
  // The row count is compared before the encoder runs, so the mismatch appears as invalid input
  // and not as a model error.
  EXPECT_TRUE(encoder->calls().empty());
}

// One pipeline serves two threads that differ in audio, models, language and decoding limits.
// State kept in the pipeline between steps of a call could leak from one to the other and change
// the ids.
TEST_F(CoherePipelineTests, ConcurrentCallsOnOnePipelineGiveTheirSoloResults) {
  CoherePipeline::LoadedModels first = load({100, 101, 104, 106, 3});
  // The second fixture gets its own directory, so writing it leaves the files of the first alone.
  platform::testing::TemporaryDirectory other;
  testing::FixtureDecoder decoder;
  decoder.script = testing::afterPrompt({106, 104, 3});
  decoder.cacheType = MLMultiArrayDataType::float32;
  const CoherePipeline::LoadedModels second = testing::writeAndLoadFixture(other.path(), decoder);
  const std::vector<float> seventy = noise(1120000, 1);
  const std::vector<float> forty = noise(640000, 2);

  // The solo runs come first, as the reference for the same arguments used in the threads.
  const Result soloFirst = transcribeLong(seventy, first, 3);
  const Result soloSecond = pipeline_.transcribeLong(forty, second, Language::korean, std::nullopt, 1.5f, 2);
  Result concurrentFirst, concurrentSecond;
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed.
  std::thread a([&] { concurrentFirst = transcribeLong(seventy, first, 3); });
  std::thread b([&] { concurrentSecond = pipeline_.transcribeLong(forty, second, Language::korean, std::nullopt, 1.5f, 2); });
  a.join();
  b.join();
  EXPECT_EQ(concurrentFirst.tokenIds, soloFirst.tokenIds);
  EXPECT_EQ(concurrentFirst.text, soloFirst.text);
  EXPECT_EQ(concurrentFirst.cappedWindows, soloFirst.cappedWindows);
  EXPECT_EQ(concurrentSecond.tokenIds, soloSecond.tokenIds);
  EXPECT_EQ(concurrentSecond.text, soloSecond.text);
  // If the two jobs gave equal ids, results swapped between the threads would go unnoticed.
  EXPECT_NE(soloFirst.tokenIds, soloSecond.tokenIds);
}

}  // namespace
}  // namespace sonarelle
