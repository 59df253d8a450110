/*
 * Tests a transcriber that turns 16 kHz samples into mel frames, encoder states, CTC token ids and
 * timed words. The window plan, the normalisation and the greedy decoding are checked first as
 * plain functions on small inputs. The remaining tests run whole managers on model sets that the
 * suite loads once and shares. A test that needs a recorder or a fault copies a set and replaces a
 * model in its copy, so the shared set stays as loaded. Expected times follow from the steps: 160
 * samples per mel frame, 8 mel frames (0.08 s) per encoder frame and two token ids per encoder
 * frame.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/URL.h"
#include "InputRecordingModel.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Shared/AudioMelSpectrogram.h"
#include "NemotronLiteFixtures.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using Ids = testing::NemotronLiteIds;
using Manager = NemotronTranscribeLiteManager;
using Window = NemotronTranscribeLiteManager::Window;
using testing::thrownDescription;

// Both pairs written and loaded once per process.
class NemotronTranscribeLiteManagerTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new platform::testing::TemporaryDirectory();
    testing::NemotronLiteFolderOptions position;
    position.pair = testing::NemotronLiteFolderOptions::Pair::position;
    // The pair is left at its default, so that this set can be compared with the tone set and
    // differs from it in the type of its states.
    testing::NemotronLiteFolderOptions float16;
    float16.float16States = true;
    positionSet_ = load(testing::writeNemotronLiteFolder(*folder_ / "position", position));
    toneSet_ = load(testing::writeNemotronLiteFolder(*folder_ / "tone"));
    float16Set_ = load(testing::writeNemotronLiteFolder(*folder_ / "float16", float16));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static NemotronTranscribeLiteModels load(const fs::path& directory) {
    return NemotronTranscribeLiteModels::load(directory, platform::MLComputeUnits::cpuOnly);
  }
  // A set whose models are wrapped by `wrap`.
  template <class Wrap>
  static NemotronTranscribeLiteModels wrapped(NemotronTranscribeLiteModels models, Wrap wrap) {
    models.encoder = wrap(models.encoder);
    models.ctcHead = wrap(models.ctcHead);
    return models;
  }
  static std::vector<NemotronTranscribeLiteWord> words(std::vector<std::pair<std::string, double>> expected) {
    std::vector<NemotronTranscribeLiteWord> result;
    for (auto& [text, start] : expected) result.push_back({text, start, std::nullopt});
    return result;
  }

  // Held by pointer so that TearDownTestSuite can destroy the folder when the suite ends instead
  // of at program exit. The model sets below are plain statics and live until exit.
  static inline platform::testing::TemporaryDirectory* folder_ = nullptr;
  static inline NemotronTranscribeLiteModels positionSet_;
  static inline NemotronTranscribeLiteModels toneSet_;
  static inline NemotronTranscribeLiteModels float16Set_;
};

// Expects one "the" per listed encoder frame, in order and without a speaker; frame 62 must start
// at 62 × 0.08 = 4.96 s. The size check has to come first because it guards the indexing below. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void expectWordsAt(const std::vector<NemotronTranscribeLiteWord>& actual, const std::vector<int>& encoderFrames) {
  ASSERT_EQ(actual.size(), encoderFrames.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].text, "the");
    EXPECT_NEAR(actual[i].start, encoderFrames[i] * 0.08, 1e-9) << i;
    EXPECT_FALSE(actual[i].speaker);
  }
}

// A window reads {core start, core end, input start, input end}. Cores meet without gap or
// overlap, so each frame is output once, while inputs add context on both sides, clipped to the
// recording. For 9,000 frames the last core is 8,000 to 9,000; its input starts 400 earlier at
// 7,600 and stops at 9,000 because nothing follows. The last case uses the sizes of the CTC head's
// plan, counted in encoder frames.
TEST(NemotronTranscribeLiteWindowsTests, CoresTileTheRecordingWithClippedContext) {
  EXPECT_TRUE(Manager::windows(0, 4000, 400).empty());
  EXPECT_EQ(Manager::windows(2, 4000, 400), (std::vector<Window>{{0, 2, 0, 2}}));
  EXPECT_EQ(Manager::windows(4001, 4000, 400), (std::vector<Window>{{0, 4000, 0, 4001}, {4000, 4001, 3600, 4001}}));
  EXPECT_EQ(Manager::windows(9000, 4000, 400),
            (std::vector<Window>{{0, 4000, 0, 4400}, {4000, 8000, 3600, 8400}, {8000, 9000, 7600, 9000}}));
  EXPECT_EQ(Manager::windows(501, 500, 50), (std::vector<Window>{{0, 500, 0, 501}, {500, 501, 450, 501}}));
}

TEST(NemotronTranscribeLiteNormalizationTests, BandsAreStandardisedOverTheValidFrames) {
  // Frame-major, two bands, five frames of which four are valid.
  const std::vector<float> input = {1, 7, 2, 7, 3, 7, 4, 7, 100, 100};
  // The input holds frame after frame, but the output holds band after band: band 0 fills
  // positions 0 to 4 and band 1 positions 5 to 9. The invalid fifth frame must neither enter the
  // statistics, where its 100s would shift the mean, nor leave a value, so positions 4 and 9 are
  // 0.
  const std::vector<float> output = Manager::normalizePerFeature(input, 5, 4, 2);
  ASSERT_EQ(output.size(), 10u);
  // The mean is 2.5 and the squared distances sum to 5, divided by 4 − 1. Frame 0 thus becomes
  // −1.5 ÷ 1.29100, about −1.162. The added 1e-5 also keeps the constant band from dividing by
  // zero.
  const double deviation = std::sqrt(5.0 / 3.0) + 1e-5;  // unbiased over 1, 2, 3, 4
  for (int f = 0; f < 4; ++f) {
    EXPECT_FLOAT_EQ(output[static_cast<std::size_t>(f)], static_cast<float>((f + 1 - 2.5) / deviation)) << f;
    EXPECT_EQ(output[static_cast<std::size_t>(5 + f)], 0.0f) << "a constant band";
  }
  EXPECT_EQ(output[4], 0.0f);
  EXPECT_EQ(output[9], 0.0f);

  // Long recordings sum in double precision: a large offset does not swamp the spread.
  std::vector<float> offset(200000);
  // The values alternate between 1,000 and 1,001, so the mean is 1,000.5, the deviation about 0.5
  // and the results about ±1. Their sum is 200,100,000, beyond 2^24, where a float can no longer
  // hold every integer and a running float sum would drift.
  for (std::size_t f = 0; f < offset.size(); ++f) offset[f] = 1000.0f + static_cast<float>(f % 2);
  const std::vector<float> centred = Manager::normalizePerFeature(offset, 200000, 200000, 1);
  EXPECT_NEAR(centred[0], -1.0, 1e-4);
  EXPECT_NEAR(centred[1], 1.0, 1e-4);
}

TEST(NemotronTranscribeLiteGreedyTests, WordsFromTokenIds) {
  const std::vector<std::string> vocabulary = testing::nemotronLitePieces();
  using Words = std::vector<Manager::TimedText>;
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    Words words;
  };
  const int blank = Ids::blank;
  // Each id lasts 0.04 s and a word takes the time of its first piece. In the first case the
  // second "the" merges with the one before it, the blank at index 2 ends the run, and the "the"
  // at index 3 opens a new word at 0.12 s that "re" continues. In the marker case the word starts
  // at the marker, index 4 or 0.16 s, although its text comes at index 6.
  const std::vector<Case> cases = {
      {"repeats merge, a blank splits", {Ids::the, Ids::the, blank, Ids::the, Ids::re}, {{0.0, "the"}, {0.12, "there"}}},
      {"a special piece breaks a repeat", {Ids::go, Ids::unk, Ids::go}, {{0.0, "go"}, {0.08, "go"}}},
      {"a lone marker opens the next piece's word",
       {blank, blank, blank, blank, Ids::marker, blank, Ids::ab},
       {{0.16, "ab"}}},
      {"a trailing marker leaves nothing", {Ids::the, Ids::marker}, {{0.0, "the"}}},
      {"a first continuation opens a word", {Ids::ing, Ids::the}, {{0.0, "ing"}, {0.04, "the"}}},
      {"ids out of range", {-1, blank + 1, 1 << 30, blank}, {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Words actual = Manager::greedyWords(c.ids, vocabulary);
    ASSERT_EQ(actual.size(), c.words.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].second, c.words[i].second);
      EXPECT_DOUBLE_EQ(actual[i].first, c.words[i].first);
    }
  }
  // Every marker goes, and an empty piece adds nothing.
  std::vector<std::string> odd = vocabulary;
  odd[20] = "\u2581\u2581x";
  odd[21] = "";
  // The empty piece at index 0 must not open a word, so the start is that of index 1, 0.04 s. Both
  // leading markers of the middle piece are removed from the text.
  const Words marked = Manager::greedyWords({21, 20, 21}, odd);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].second, "x");
  EXPECT_DOUBLE_EQ(marked[0].first, 0.04);
}

TEST_F(NemotronTranscribeLiteManagerTests, WindowsFillTheFramesFromTheirCores) {
  struct Case {
    std::size_t samples;
    int frames;
    std::vector<double> encoderLengths;
    std::vector<double> headLengths;
  };
  // 640,160 samples make 4,001 mel frames, one more than a core holds. The first encoder window
  // reads all 4,001, or 501 encoder frames rounded up; the second reads mel frames 3,600 to 4,001,
  // which are 401 and round up to 51. The head's plan over 501 encoder frames gives the same
  // lengths, 501 and 450 to 501. The smallest case, 320 samples, is two mel frames and still
  // yields one encoder frame.
  const std::vector<Case> cases = {
      {320, 1, {1}, {1}},
      {160000, 125, {125}, {125}},
      {640160, 501, {501, 51}, {501, 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    std::shared_ptr<testing::InputRecordingModel> encoder, head;
    auto models = positionSet_;
    // The typed pointer is kept beside the one in the model set, so that the recorded calls can be
    // read after the manager has run.
    models.encoder = encoder = std::make_shared<testing::InputRecordingModel>(models.encoder);
    models.ctcHead = head = std::make_shared<testing::InputRecordingModel>(models.ctcHead);
    Manager manager(models);
    const std::vector<float> audio(c.samples, 0.0f);
    const auto encoded = manager.encode(audio);
    ASSERT_EQ(encoded.frames, c.frames);
    ASSERT_EQ(encoded.states.size(), 1280u * static_cast<std::size_t>(c.frames));
    const auto ids = manager.runCtcHead(encoded.states, encoded.frames);
    ASSERT_EQ(ids.size(), 2u * static_cast<std::size_t>(c.frames));

    std::vector<double> encoderLengths, headLengths;
    for (const auto& call : encoder->calls()) {
      // The input shape stays fixed however short the window is: 4,800 is a core of 4,000 with 400
      // frames of context on each side, and the head's 600 is 500 with 50 on each side. Only
      // "enc_len" tells the model how much of it is real.
      EXPECT_EQ(call.at("mel").shape, (std::vector<int>{1, 128, 4800}));
      encoderLengths.push_back(call.at("enc_len").value);
    }
    for (const auto& call : head->calls()) {
      EXPECT_EQ(call.at("states").shape, (std::vector<int>{1, 1280, 600}));
      headLengths.push_back(call.at("enc_len").value);
    }
    EXPECT_EQ(encoderLengths, c.encoderLengths);
    EXPECT_EQ(headLengths, c.headLengths);

    // Channel 0 is the output position a frame came from, channel 1 its window's "enc_len".
    const int T = encoded.frames;
    for (int j = 0; j < T; ++j) {
      const int window = j / 500;
      // Later windows begin with 50 encoder frames of left context, which must be skipped. Output
      // frame 500 is therefore position 50 of window 1, not position 0.
      const float position = static_cast<float>(window == 0 ? j : j - 500 * window + 50);
      ASSERT_EQ(encoded.states[static_cast<std::size_t>(j)], position) << j;
      // The states are stored channel after channel, so channel 1 begins at index T.
      ASSERT_EQ(encoded.states[static_cast<std::size_t>(T + j)], static_cast<float>(c.encoderLengths[window])) << j;
    }
    for (int k = 0; k < 2 * T; ++k) {
      const int window = k / 1000;
      // Ids run at twice the encoder's rate, so the core is 1,000 ids and the context 100. Id
      // 1,000 comes from position 100 of the second window and must read 200, because this head
      // answers position + 100.
      const int position = window == 0 ? k : k - 1000 * window + 100;
      ASSERT_EQ(ids[static_cast<std::size_t>(k)], position + 100) << k;
    }
  }
}

TEST_F(NemotronTranscribeLiteManagerTests, StatesAreTheNormalisedFeaturesOfTheModelSetsFrontEnd) {
  // 45 s of noise with bursts, across the 40 s seam: the tone pair's channel b at encoder frame
  // j is normalised band b of mel frame 8j.
  std::mt19937 engine(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> base(720000);
  for (float& sample : base) sample = noise(engine);
  const std::vector<float> audio = testing::nemotronLiteToneBursts(45, {40, 510}, base);
  // 720,000 samples give 4,500 mel frames. The front end below is asked for one more, but that
  // extra frame is left out of the statistics, as it is not a valid frame.
  const int c = static_cast<int>(audio.size() / 160);
  AudioMelSpectrogram front(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                            AudioMelSpectrogram::LogFloorMode::additive, false, testing::nemotronLiteWindow(),
                            testing::nemotronLiteFilterbank());
  const std::vector<float> mel =
      front.computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center, c + 1).mel;

  Manager manager(toneSet_);
  const auto encoded = manager.encode(audio);
  ASSERT_EQ(encoded.frames, (c + 7) / 8);
  for (int b = 0; b < 128; ++b) {
    // The mean and the deviation cover the whole recording, not a single window. Statistics taken
    // per window would scale the two sides of the seam differently and miss this expectation.
    double sum = 0, squares = 0;
    for (int f = 0; f < c; ++f) sum += mel[static_cast<std::size_t>(f) * 128 + b];
    const double mean = sum / c;
    for (int f = 0; f < c; ++f) squares += std::pow(mel[static_cast<std::size_t>(f) * 128 + b] - mean, 2);
    const double deviation = std::sqrt(squares / (c - 1)) + 1e-5;
    for (int j = 0; j < encoded.frames; ++j) {
      const double expected = (mel[static_cast<std::size_t>(8 * j) * 128 + b] - mean) / deviation;
      ASSERT_NEAR(encoded.states[static_cast<std::size_t>(b) * encoded.frames + j], expected, 1e-4) << b << " " << j;
    }
  }
}

TEST_F(NemotronTranscribeLiteManagerTests, ShortAudioIsRefused) {
  Manager manager(positionSet_);
  const std::string invalid = ASRError(ASRError::Kind::invalidAudioData).errorDescription();
  // 319 samples is the longest refused input; 320 is encoded in the window test above.
  EXPECT_EQ(thrownDescription([&] { manager.transcribe(std::vector<float>(319, 0.1f)); }), invalid);
  EXPECT_EQ(thrownDescription([&] { manager.transcribe(std::vector<float>{}); }), invalid);
  const auto result = manager.transcribe(std::vector<float>(160000, 0.0f));
  EXPECT_EQ(result.durationSeconds, 10.0);
  EXPECT_FALSE(result.timings.diarizerSeconds);
  EXPECT_GE(result.timings.totalSeconds, result.timings.encoderSeconds + result.timings.ctcSeconds);
}

TEST_F(NemotronTranscribeLiteManagerTests, BurstsEitherSideOfTheSeamAreWordsAtTheirFrames) {
  // Encoder frame 500 is the 40 s seam of both window plans.
  const std::vector<int> frames = {62, 499, 501, 688};
  const std::vector<float> audio = testing::nemotronLiteToneBursts(60, frames);
  // Makes the encoder hand back its three-dimensional outputs as copies with padded rows. Code
  // that read them as one unbroken block would take padding for states.
  const auto padded = [](std::shared_ptr<platform::MLModel> model) -> std::shared_ptr<platform::MLModel> {
    auto faulty = std::make_shared<platform::FaultInjectingModel>(model);
    faulty->setOutputTransform(platform::transformingArrays([](const platform::MLMultiArray& array) {
      return array.shape().size() == 3 ? testing::paddedRowsCopy(array, 7) : nullptr;
    }));
    return faulty;
  };
  struct Case {
    const char* name;
    NemotronTranscribeLiteModels models;
  };
  auto paddedFloat16 = float16Set_;
  paddedFloat16.encoder = padded(paddedFloat16.encoder);
  auto paddedFloat32 = toneSet_;
  paddedFloat32.encoder = padded(paddedFloat32.encoder);
  const std::vector<Case> cases = {{"Float32", toneSet_}, {"Float16", float16Set_},
                                   {"padded Float32", paddedFloat32}, {"padded Float16", paddedFloat16}};
  std::vector<float> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager(c.models);
    const auto result = manager.transcribe(audio);
    expectWordsAt(result.words, frames);
    EXPECT_DOUBLE_EQ(result.durationSeconds, 60.0);
    const auto states = manager.encode(audio).states;
    // The plain Float32 case must stay first in the list, because its states become the reference
    // for the others.
    if (reference.empty()) {
      reference = states;
      continue;
    }
    ASSERT_EQ(states.size(), reference.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
      // Float16 keeps 11 significant bits.
      ASSERT_NEAR(states[i], reference[i], 2e-3 * (1 + std::abs(reference[i]))) << i;
    }
  }
}

TEST_F(NemotronTranscribeLiteManagerTests, ShortOrMissingOutputsAreRefused) {
  // Swaps an output for a new array with one dimension set to `keep`. The old values are not
  // carried over, since these refusals depend on the shape alone. Outputs that are not
  // three-dimensional become [1, keep], which serves the token ids.
  const auto cutting = [](std::string feature, int keep) {
    return platform::transformingArrays([feature, keep](const platform::MLMultiArray& array) -> std::shared_ptr<platform::MLMultiArray> {
      const auto& shape = array.shape();
      if (shape.size() == 3 && feature == "batch") return platform::MLMultiArray::make({keep, shape[1], shape[2]}, array.dataType());
      if (shape.size() == 3 && feature == "channels") return platform::MLMultiArray::make({1, keep, shape[2]}, array.dataType());
      if (shape.size() == 3) return platform::MLMultiArray::make({1, shape[1], keep}, array.dataType());
      return platform::MLMultiArray::make({1, keep}, array.dataType());
    });
  };
  struct Case {
    const char* name;
    bool encoder;
    platform::FaultInjectingModel::OutputTransform transform;
    std::string description;
  };
  // The counts are one short of what the first core needs. That window's input runs to mel frame
  // 4,400, or 550 encoder frames, yet the demanded minimum is the core's 500, and 1,000 ids for
  // the head.
  const std::vector<Case> cases = {
      {"no states", true, platform::removingFeature("states"), "ASR processing failed: Encoder returned no states"},
      {"few frames", true, cutting("frames", 499),
       "ASR processing failed: Encoder returned 499 frames, expected at least 500"},
      {"few channels", true, cutting("channels", 1279),
       "ASR processing failed: Encoder returned 1279 channels, expected at least 1280"},
      {"no token_ids", false, platform::removingFeature("token_ids"),
       "ASR processing failed: CTC head returned no token_ids"},
      {"few ids", false, cutting("ids", 999),
       "ASR processing failed: CTC head returned 999 token ids, expected at least 1000"},
      {"states of batch 0", true, cutting("batch", 0),
       "ASR processing failed: Encoder output `states` [0, 1280, 600] has a dimension of size 0"},
  };
  // 50 s: the first encoder window keeps output frames 0-499, the first CTC window ids 0-999.
  const std::vector<float> audio = testing::nemotronLiteToneBursts(50, {3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto models = toneSet_;
    auto faulty = std::make_shared<platform::FaultInjectingModel>(c.encoder ? models.encoder : models.ctcHead);
    faulty->setOutputTransform(c.transform);
    (c.encoder ? models.encoder : models.ctcHead) = faulty;
    Manager manager(models);
    EXPECT_EQ(thrownDescription([&] { manager.transcribe(audio); }), c.description);
  }
}

TEST_F(NemotronTranscribeLiteManagerTests, AFailedPredictionLeavesTheManagerUsable) {
  auto models = toneSet_;
  auto encoder = std::make_shared<platform::FaultInjectingModel>(models.encoder);
  auto head = std::make_shared<platform::FaultInjectingModel>(models.ctcHead);
  // 50 s takes two windows per model. The first run stops at encoder call 2 and does not reach the
  // head, so the head's call 1 falls in the second run. The third run has no failure left, and its
  // bursts at 30 and 600 lie in different windows.
  encoder->failOnCall(2);
  head->failOnCall(1);
  models.encoder = encoder;
  models.ctcHead = head;
  Manager manager(models);
  const std::vector<float> audio = testing::nemotronLiteToneBursts(50, {30, 600});
  EXPECT_THROW(manager.transcribe(audio), platform::MLModelError);  // encoder call 2
  EXPECT_THROW(manager.transcribe(audio), platform::MLModelError);  // head call 1
  expectWordsAt(manager.transcribe(audio).words, {30, 600});
}

TEST_F(NemotronTranscribeLiteManagerTests, TranscribesAudioFiles) {
  platform::testing::TemporaryDirectory temp;
  const fs::path file = temp / "bursts.wav";
  const std::vector<float> audio = testing::nemotronLiteToneBursts(4, {5, 30});
  // Format 3 is IEEE float in a WAV header, here mono at 16,000 Hz with 32 bits, so the file holds
  // the same samples as the array.
  platform::testing::writeFile(file, platform::testing::riffWave({platform::testing::fmtChunk(3, 1, 16000, 32),
                                                                  platform::testing::dataChunkFloat(audio)}));
  Manager manager(toneSet_);
  expectWordsAt(manager.transcribe(platform::URL::fileURL(file)).words, {5, 30});
}

TEST_F(NemotronTranscribeLiteManagerTests, ConcurrentCallersGetTheirSoloResults) {
  // Both threads share one manager. The recordings differ in length and in burst frames, so
  // buffers mixed between the calls would show up as wrong words or times. Each result is written
  // by one thread and read only after both joins.
  Manager manager(toneSet_);
  const std::vector<float> first = testing::nemotronLiteToneBursts(6, {10, 40});
  const std::vector<float> second = testing::nemotronLiteToneBursts(9, {70});
  std::vector<NemotronTranscribeLiteWord> a, b;
  std::thread one([&] { a = manager.transcribe(first).words; });
  std::thread two([&] { b = manager.transcribe(second).words; });
  one.join();
  two.join();
  expectWordsAt(a, {10, 40});
  expectWordsAt(b, {70});
}

}  // namespace
}  // namespace sonarelle
