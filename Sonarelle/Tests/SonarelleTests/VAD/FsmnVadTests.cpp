// The FSMN detector: the 20-frame vote on scripted probabilities, windowed scoring on the
// builder-made model pair (each 10 ms frame's level is its silence probability), output checks,
// model loading and download.
#include <gtest/gtest.h>

#include <random>

#include "ASR/Parakeet/AsrTypes.h"
#include "HubTestCase.h"
#include "MediaIOTestSupport/AudioFixtures.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/HubModelFolder.h"
#include "VAD/FsmnVadManager.h"
#include "VAD/FsmnVadModels.h"
#include "VadFixtureModels.h"

namespace sonarelle::testing {
namespace {

namespace fs = std::filesystem;
using platform::FaultInjectingModel;
using Segments = std::vector<FsmnVadSegment>;

// In these tests a frame's level is its silence probability, so speech is the low value: 0 marks
// certain speech and 1 certain silence.
constexpr float kSpeech = 0.0f;
constexpr float kSilence = 1.0f;

// Frames of runs: (count, silence probability), in order.
std::vector<float> frames(const std::vector<std::pair<int, float>>& runs) {
  // Each run appends count copies of its probability, so {{2, kSpeech}, {1, kSilence}} becomes 0,
  // 0, 1. An empty list gives no frames.
  std::vector<float> values;
  for (const auto& [count, p] : runs) values.insert(values.end(), static_cast<std::size_t>(count), p);
  return values;
}

// Calls the decision step directly, with no model or audio, so each case fixes the vote's
// arithmetic. Frame i covers the 10 ms from i * 10.
TEST(FsmnVadDecisionTests, TheVoteDecidesSegmentsInMilliseconds) {
  struct Case {
    std::string name;
    std::vector<float> silence;
    Segments expected;
  };
  // The expected times follow one pattern. A segment opens 210 ms before the first speech frame,
  // held at 0, and closes 130 ms after the last one unless the audio ends first. Thus speech from
  // 500 to 800 ms gives 290 to 930. Fifteen speech frames carry the vote and fourteen do not.
  // Unbroken speech is cut at 60,000 ms, and the next segment starts 340 ms before that cut, at
  // 59,660. NaN counts as silence, so speech ending at 300 ms closes at 430.
  const std::vector<Case> cases = {
      {"100 speech frames", frames({{100, kSpeech}}), {{0, 1000}}},
      {"speech then silence", frames({{200, kSpeech}, {200, kSilence}}), {{0, 2130}}},
      {"silence, speech, silence", frames({{50, kSilence}, {30, kSpeech}, {300, kSilence}}), {{290, 930}}},
      {"14 isolated speech frames", frames({{100, kSilence}, {14, kSpeech}, {100, kSilence}}), {}},
      {"15 isolated speech frames", frames({{100, kSilence}, {15, kSpeech}, {100, kSilence}}), {{790, 1280}}},
      {"13,000 speech frames", frames({{13000, kSpeech}}), {{0, 60000}, {59660, 119660}, {119320, 130000}}},
      {"0.2 is speech, NaN is not", frames({{30, 0.2f}, {30, NAN}, {100, kSilence}}), {{0, 430}}},
      {"no frames", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FsmnVadManager::decide(c.silence), c.expected);
  }
}

// A frame count that equals a bucket stays in it and one more frame moves to the next, so 512
// gives 512 but 513 gives 1024. 3052 is the frame count of a full window and 3072 the largest
// bucket.
TEST(FsmnVadDecisionTests, FeaturesArePaddedToTheSmallestBucket) {
  const std::vector<std::pair<int, int>> cases = {{1, 512}, {512, 512}, {513, 1024}, {1024, 1024},
                                                  {1025, 2048}, {2049, 3072}, {3052, 3072}, {3072, 3072}};
  for (const auto& [frameCount, bucket] : cases) EXPECT_EQ(FsmnVadManager::bucket(frameCount), bucket) << frameCount;
}

// Gives each test a temporary folder and builds detectors on freshly written fixture models.
// Console mirroring of the log is off while a test runs and is switched on again afterwards,
// whatever it was before.
class FsmnVadManagerTests : public ::testing::Test {
 protected:
  FsmnVadManagerTests() { AppLogger::setMirrorsToConsole(false); }
  ~FsmnVadManagerTests() override { AppLogger::setMirrorsToConsole(true); }

  // Every call writes to a new numbered folder, so one test can hold model pairs with different
  // options without overwriting an earlier pair.
  fs::path models(const FsmnVadFixtureOptions& options = {}) {
    return writeFsmnVadModels(folder / ("models-" + std::to_string(serial_++)), options);
  }
  // Writes and loads a new pair on each call, so detectors made by two calls share no model
  // directory.
  FsmnVadManager manager(const FsmnVadFixtureOptions& options = {}) {
    return FsmnVadManager(FsmnVadModels::load(models(options)));
  }

  platform::testing::TemporaryDirectory folder;

 private:
  int serial_ = 0;
};

// Speech and silence runs of random lengths over `frameCount` frames, with the run edges spread
// across every window seam.
std::vector<float> randomRuns(std::size_t frameCount) {
  // The fixed seed repeats the same runs on every execution. Speech runs have at least 20 frames,
  // more than the 15 that an isolated burst needs to be detected.
  std::mt19937 engine(11);
  std::uniform_int_distribution<int> speechRun(20, 400);
  std::uniform_int_distribution<int> silenceRun(30, 200);
  std::vector<float> silence;
  // Speech and silence alternate until the length is reached or passed; the resize then cuts the
  // last run to the exact frame count.
  while (silence.size() < frameCount) {
    silence.insert(silence.end(), static_cast<std::size_t>(speechRun(engine)), kSpeech);
    silence.insert(silence.end(), static_cast<std::size_t>(silenceRun(engine)), kSilence);
  }
  silence.resize(frameCount);
  return silence;
}

// The expected segments come from voting on the scripted probabilities directly, so a difference
// can only arise in the path through audio, windows and models.
TEST_F(FsmnVadManagerTests, WindowsAreStitchedWithoutDoublingOrLosingFrames) {
  FsmnVadManager detector = manager();
  // 1,000,000 samples are 6,250 frames in three windows: 3,052 + 3,050 + 148 new frames.
  const std::vector<float> truth = randomRuns(6250);
  const Segments expected = FsmnVadManager::decide(truth);
  // Guards against a trivial match: with only a few segments, a seam error could go unseen.
  ASSERT_GT(expected.size(), 10u);
  EXPECT_EQ(detector.detect(frameAudio(truth)), expected);

  // A frame doubled or lost at a seam moves every later boundary by 10 ms.
  std::vector<float> doubled = truth;
  // Repeats frame 3,052, the first one after the opening window, which makes 6,251 frames. The
  // inequality below proves that the comparison above is able to notice such a slip.
  doubled.insert(doubled.begin() + 3052, doubled[3052]);
  EXPECT_NE(FsmnVadManager::decide(doubled), expected);

  // 513 frames are scored in the 1,024 bucket, which leaves 511 padded rows. If these reached the
  // vote, the segment would end later than 513 * 10 = 5130 ms.
  EXPECT_EQ(detector.detect(frameAudio(frames({{513, kSpeech}}))), (Segments{{0, 5130}}));
}

// Covers two kinds of audio without a frame: no samples at all, where neither model may be called,
// and 100 samples, which are less than the 160 of one frame.
TEST_F(FsmnVadManagerTests, EmptyAudioRunsNoModel) {
  const auto preprocessor = std::make_shared<platform::MLModelDouble>();
  const auto scorer = std::make_shared<platform::MLModelDouble>();
  FsmnVadManager detector(FsmnVadModels(preprocessor, scorer));
  EXPECT_TRUE(detector.detect(std::vector<float>{}).empty());
  // Both counts are zero or more, so a sum of zero means that neither model ran.
  EXPECT_EQ(preprocessor->predictionCount() + scorer->predictionCount(), 0);
  // Fewer samples than a frame give no frames and no scorer run.
  FsmnVadManager real = manager();
  EXPECT_TRUE(real.detect(std::vector<float>(100, 0.0f)).empty());
}

// Each case spoils one property of the fixture pair and expects a processingFailed error whose
// text names the model and, where counts disagree, both numbers.
TEST_F(FsmnVadManagerTests, OutputsThatDoNotFitFailTheDetection) {
  const std::string prefix = "ASR processing failed: ";
  struct Case {
    std::string name;
    std::function<void(FsmnVadFixtureOptions&)> change;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"no features", [](auto& o) { o.producesFeatures = false; }, prefix + "FSMN-VAD preprocessor produced no `features`"},
      {"no scores", [](auto& o) { o.producesScores = false; }, prefix + "FSMN-VAD scorer produced no `scores`"},
      {"too many frames", [](auto& o) { o.hop = 150; },
       prefix + "FSMN-VAD preprocessor produced 3255 frames; the scorer takes at most 3072"},
      {"too few score frames", [](auto& o) { o.scoreFrames = 100; }, prefix + "FSMN-VAD scorer produced 100 frames for 1000"},
  };
  // 3,200 frames are 512,000 samples, more than the 488,320 of one window. The hop case needs a
  // full window: 488,320 / 150 gives 3,255 frames, above the limit of 3,072.
  const std::vector<float> audio = frameAudio(frames({{3200, kSpeech}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FsmnVadFixtureOptions options;
    c.change(options);
    FsmnVadManager detector = manager(options);
    // 160,000 samples are exactly 1,000 frames, the count in that case's message. With the full
    // audio the first window would report 3,052 instead.
    const std::size_t length = c.name == "too few score frames" ? 160000 : audio.size();
    try {
      detector.detect(std::span<const float>(audio).first(length));
      // Reached only when detect returns normally; without it a missing exception would let the
      // case pass.
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(error.errorDescription(), c.description);
    }
  }
}

// Array contents must be reached through shape, strides and data type. Layouts that hold the same
// values have to give the same segments, while layouts that cannot hold all their values must
// raise an error.
TEST_F(FsmnVadManagerTests, FeaturesAndScoresAreReadThroughTheirLayout) {
  const std::vector<float> truth = randomRuns(4000);
  const Segments expected = FsmnVadManager::decide(truth);
  FsmnVadFixtureOptions halfPrecision;
  // The scripted levels are 0 and 1, which half precision holds exactly, so the segments can be
  // compared for equality.
  halfPrecision.float16Scores = true;
  EXPECT_EQ(manager(halfPrecision).detect(frameAudio(truth)), expected);

  // Padded score rows and transposed (strided) features.
  const fs::path folderPath = models();
  // Declared outside the block because the wrapped pair is used after the load hook is gone. The
  // optional allows it to be filled later.
  std::optional<FsmnVadModels> wrapped;
  {
    // While the hook lives, every loaded model is wrapped so that its outputs are copied into
    // another layout. The block ends the hook before the plain pair is loaded further down.
    platform::ScopedModelLoadHook hook([](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
      auto faulty = std::make_shared<FaultInjectingModel>(std::move(model));
      faulty->setOutputTransform(platform::transformingArrays([](const platform::MLMultiArray& array)
                                                                  -> std::shared_ptr<platform::MLMultiArray> {
        std::vector<int> strides;
        // One transform serves both models, and the last dimension tells them apart: scores have 2
        // values per row, features have 400.
        if (array.shape().back() == 2) {
          // Each row takes 8 places but uses 2, so row i starts at 8 * i. A reader that assumed
          // packed rows would look at 2 * i.
          strides = {array.shape()[1] * 8, 8, 1};  // rows padded to 8
        } else {
          // Neighbouring frames lie next to each other and the 400 values of one frame are T
          // places apart, where T is the frame count. Reading the storage straight through would
          // mix frames.
          strides = {array.shape()[1] * 400, 1, array.shape()[1]};  // frame-minor storage
        }
        auto copy = platform::makeStridedArray(array.shape(), array.dataType(), strides);
        const std::vector<double> values = platform::valuesOf(array);
        for (int i = 0; i < array.count(); ++i) (*copy)[i] = values[static_cast<std::size_t>(i)];
        return copy;
      }));
      (void)path;
      return faulty;
    });
    wrapped.emplace(FsmnVadModels::load(folderPath));
  }
  FsmnVadManager detector(*wrapped);
  EXPECT_EQ(detector.detect(frameAudio(truth)), expected);

  // Features holding fewer values than their frames need.
  auto shortFeatures = std::make_shared<FaultInjectingModel>(FsmnVadModels::load(folderPath).preprocessor());
  shortFeatures->setOutputTransform(platform::transformingArrays([](const platform::MLMultiArray& array) {
    // Keeps the frame count but halves the width: 300 frames of 200 values are 60,000, where 300 *
    // 400 = 120,000 are needed.
    auto cut = platform::MLMultiArray::make({1, array.shape()[1], 200}, platform::MLMultiArrayDataType::float32);
    return cut;
  }));
  FsmnVadManager broken(FsmnVadModels(shortFeatures, wrapped->scorer()));
  try {
    broken.detect(frameAudio(frames({{300, kSpeech}})));
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorDescription(), "ASR processing failed: FSMN-VAD preprocessor features hold 60000 values for 300 frames");
  }

  // Rows that overlap so that the last one lies past the storage of the first.
  const auto overlapping = [](std::shared_ptr<platform::MLModel> model) {
    auto faulty = std::make_shared<FaultInjectingModel>(std::move(model));
    faulty->setOutputTransform(platform::transformingArrays([](const platform::MLMultiArray& array) {
      const std::vector<int>& shape = array.shape();
      // With a row stride of 1, the last feature value of 300 frames would sit at offset 299 + 399
      // = 698, while the leading stride spans only 400 values. For the scores it is 511 + 1 = 512
      // against 2.
      return platform::makeStridedArray(shape, array.dataType(), {shape[2], 1, 1});
    }));
    return faulty;
  };
  // Spoils one side at a time and keeps the other usable, so the message has to name the model
  // whose output is at fault. The 300 frames are scored in the 512 bucket, hence 512 in the
  // scorer's text.
  const struct {
    FsmnVadModels models;
    const char* description;
  } pastStorage[] = {
      {FsmnVadModels(overlapping(wrapped->preprocessor()), wrapped->scorer()),
       "ASR processing failed: FSMN-VAD preprocessor output `features` [1, 300, 400] with strides [400, 1, 1] "
       "reaches past its storage"},
      {FsmnVadModels(wrapped->preprocessor(), overlapping(wrapped->scorer())),
       "ASR processing failed: FSMN-VAD scorer output `scores` [1, 512, 2] with strides [2, 1, 1] reaches past "
       "its storage"},
  };
  for (const auto& c : pastStorage) {
    try {
      FsmnVadManager(c.models).detect(frameAudio(frames({{300, kSpeech}})));
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorDescription(), c.description);
    }
  }
}

// A failure in a later window must not return the segments found so far, and the model's own error
// has to arrive with its type and text unchanged.
TEST_F(FsmnVadManagerTests, APredictionErrorEndsTheWholeDetection) {
  const FsmnVadModels loaded = FsmnVadModels::load(models());
  const auto failing = std::make_shared<FaultInjectingModel>(loaded.preprocessor());
  // 6,250 frames need three windows, so the second call is neither the first nor the last.
  failing->failOnCall(2, std::make_exception_ptr(platform::MLModelError(platform::MLModelError::Kind::generic, "window two")));
  FsmnVadManager detector(FsmnVadModels(failing, loaded.scorer()));
  try {
    detector.detect(frameAudio(randomRuns(6250)));
    ADD_FAILURE() << "no error";
  } catch (const platform::MLModelError& error) {
    EXPECT_EQ(error.errorDescription(), "window two");
  }
  // Two calls and not three: the last window was never started.
  EXPECT_EQ(failing->callCount(), 2);
}

// The file route must give the segments that the scripted frames give by themselves, and a missing
// file must throw instead of counting as empty audio.
TEST_F(FsmnVadManagerTests, FilesAreReadAt16kHz) {
  const std::vector<float> truth = frames({{40, kSilence}, {200, kSpeech}, {200, kSilence}});
  const fs::path wav = folder / "speech.wav";
  platform::testing::writeFile(wav, platform::testing::pcm16Wav(platform::testing::toInt16(frameAudio(truth)), 16000));
  EXPECT_EQ(manager().detect(platform::URL::fileURL(wav)), FsmnVadManager::decide(truth));
  EXPECT_THROW(manager().detect(platform::URL::fileURL(folder / "missing.wav")), platform::Error);
}

// Covers both on-disk forms, the compute units given to each model, and the errors for absent
// models.
TEST_F(FsmnVadManagerTests, ModelsLoadCompiledOrFromPackages) {
  FsmnVadFixtureOptions packages;
  packages.asPackages = true;
  const fs::path packaged = models(packages);
  // The existence check looks for compiled directories only, so a folder of packages reports false
  // although the load below succeeds.
  EXPECT_FALSE(FsmnVadModels::modelsExist(packaged));
  // Capturing has to begin before the load, or its log message would be missed.
  platform::LogCapture capture;
  const FsmnVadModels loaded = FsmnVadModels::load(packaged);
  EXPECT_EQ(loaded.preprocessor()->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_EQ(loaded.scorer()->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(capture.records().back().message, "Loaded FSMN-VAD models");
  EXPECT_EQ(capture.records().back().category, "FsmnVadModels");
  const std::vector<float> truth = frames({{100, kSpeech}});
  EXPECT_EQ(FsmnVadManager(loaded).detect(frameAudio(truth)), (Segments{{0, 1000}}));
  // Loading from a package leaves no compiled directory behind in the source folder.
  EXPECT_FALSE(fs::exists(packaged / "FsmnVad.mlmodelc"));

  const fs::path compiled = models();
  EXPECT_TRUE(FsmnVadModels::modelsExist(compiled));
  // Removing one model of the pair is enough to make the folder incomplete.
  fs::remove_all(compiled / "FsmnVad.mlmodelc");
  EXPECT_FALSE(FsmnVadModels::modelsExist(compiled));
  // The first folder lacks just the scorer. The second lacks both models, and the error names the
  // preprocessor, so that one is looked for first.
  for (const auto& [folderPath, missing] : {std::pair{compiled, "FsmnVad"}, std::pair{folder / "nothing", "FsmnVadPreprocessor"}}) {
    try {
      FsmnVadModels::load(folderPath);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorDescription(), std::string("ASR processing failed: FSMN-VAD model not found: ") + missing);
    }
  }
}

// Runs downloads against the test hub, with the data directory moved below the test's temporary
// folder so that the user's own model cache is not touched.
class FsmnVadDownloadTests : public HubTestCase {
 protected:
  FsmnVadDownloadTests() { environment.set("XDG_DATA_HOME", (temp / "data").string()); }

  fs::path expectedFolder() const { return temp / "data" / "Sonarelle" / "Models" / "fsmn-vad"; }
  // Counts only requests whose path contains "/resolve/", the Hugging Face route that serves file
  // contents, so other requests to the hub do not disturb the totals.
  std::size_t downloads() const {
    std::size_t count = 0;
    for (const auto& request : hub.requests()) count += request.path.find("/resolve/") != std::string::npos ? 1 : 0;
    return count;
  }
  // Keeps the messages of one category in the order they were logged, so lines from the hub code
  // do not enter the comparison.
  std::vector<std::string> fsmnMessages() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category == "FsmnVadModels") lines.push_back(record.message);
    }
    return lines;
  }
};

// The request count of the first download is the yardstick: an unforced repeat adds nothing, and a
// forced one adds the same number again.
TEST_F(FsmnVadDownloadTests, DownloadsOnceAndAgainWhenForced) {
  writeFsmnVadModels(onHub(Repo::fsmnVad, ""));
  fs::path folderPath;
  run([&] { folderPath = FsmnVadModels::download(false, recorder()); });
  EXPECT_EQ(folderPath, expectedFolder());
  EXPECT_TRUE(FsmnVadModels::modelsExist(folderPath));
  const std::size_t first = downloads();
  EXPECT_GT(first, 0u);

  run([&] { FsmnVadModels::download(false); });
  EXPECT_EQ(downloads(), first);
  run([&] { FsmnVadModels::download(true); });
  EXPECT_EQ(downloads(), 2 * first);
  // Compared before the manager is loaded, since that load may log further messages in this
  // category.
  EXPECT_EQ(fsmnMessages(), (std::vector<std::string>{
                                "Downloading FSMN-VAD models from HuggingFace...",
                                "FSMN-VAD models already present at: " + expectedFolder().string(),
                                "Downloading FSMN-VAD models from HuggingFace...",
                            }));

  std::shared_ptr<FsmnVadManager> detector;
  run([&] { detector = FsmnVadManager::load(); });
  EXPECT_EQ(detector->detect(frameAudio(frames({{100, kSpeech}}))), (Segments{{0, 1000}}));
  // Loading the manager used the files already in place, so the count has not moved.
  EXPECT_EQ(downloads(), 2 * first);
}

// XDG_DATA_HOME is still set by the fixture, so the final check on the usual folder shows that the
// override, not a missing variable, sends the models to the temporary directory.
TEST_F(FsmnVadDownloadTests, WithoutApplicationSupportTheModelsGoBelowTheTemporaryDirectory) {
  fs::create_directories(temp / "scratch");
  environment.set("TMPDIR", (temp / "scratch").string());
  // The override must stay alive to the end of the test, because both the folder lookup and the
  // load depend on it.
  const HubModelFolder::ApplicationSupportOverride none(std::nullopt);
  const fs::path below = temp / "scratch" / "Sonarelle" / "Models" / "fsmn-vad";
  EXPECT_EQ(FsmnVadModels::modelFolder(), below);
  writeFsmnVadModels(onHub(Repo::fsmnVad, ""));
  std::shared_ptr<FsmnVadManager> detector;
  run([&] { detector = FsmnVadManager::load(); });
  EXPECT_TRUE(FsmnVadModels::modelsExist(below));
  EXPECT_FALSE(fs::exists(expectedFolder()));
  EXPECT_EQ(detector->detect(frameAudio(frames({{100, kSpeech}}))), (Segments{{0, 1000}}));
}

// Nothing is cached and the hub is offline, so the load has to fail, and the error must keep its
// DownloadError type.
TEST_F(FsmnVadDownloadTests, HubErrorsPassThrough) {
  ModelHub::setOfflineMode(true);
  EXPECT_THROW(FsmnVadModels::downloadAndLoad(), DownloadError);
}

}  // namespace
}  // namespace sonarelle::testing
