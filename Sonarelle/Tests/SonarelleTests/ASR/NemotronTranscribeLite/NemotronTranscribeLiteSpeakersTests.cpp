/*
 * Tests how words get speaker labels, first as pure arithmetic on activity tables, then through
 * whole transcriptions with a fixture diarizer. Activity tables are flat, one row per frame and
 * one column per speaker; the diarizer's rows are averaged in groups of eight, fitted to the
 * encoder's frame count and searched around each word. The transcription tests run recognition and
 * diarization together, and use model load hooks with a mutex and a condition variable to force
 * particular overlaps. They check that errors from either side reach the caller and that other
 * calls can proceed meanwhile.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteSpeakers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "ASR/Parakeet/AsrTypes.h"
#include "Concurrency/Task.h"
#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "Nemotron3Fixtures.h"
#include "NemotronLiteFixtures.h"
#include "ScopedEnvironment.h"
#include "Shared/Download/ModelHub.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
namespace Speakers = NemotronTranscribeLiteSpeakers;
using testing::thrownDescription;

constexpr int S = 8;

// Activity of `frames` encoder frames: (frame, speaker, value) entries, zeros elsewhere.
struct Active {
  int from;
  int to;  // exclusive
  int speaker;
  float value;
};
// Value (f, speaker) sits at f * S + speaker. Entries are applied in order, so a later one
// overwrites an earlier one for the same speaker and frame.
std::vector<float> encoderActivity(int frames, const std::vector<Active>& entries) {
  std::vector<float> values(static_cast<std::size_t>(frames) * S, 0.0f);
  for (const Active& a : entries) {
    for (int f = a.from; f < a.to; ++f) values[static_cast<std::size_t>(f) * S + a.speaker] = a.value;
  }
  return values;
}
// The same at the diarizer's rate: every encoder frame eight times.
std::vector<float> diarizerActivity(const std::vector<float>& encoder) {
  std::vector<float> values;
  for (std::size_t f = 0; f < encoder.size() / S; ++f) {
    for (int r = 0; r < 8; ++r) values.insert(values.end(), encoder.begin() + f * S, encoder.begin() + f * S + S);
  }
  return values;
}
// The words start without a speaker; only their start times matter to the labelling.
std::vector<NemotronTranscribeLiteWord> wordsAt(const std::vector<double>& starts) {
  std::vector<NemotronTranscribeLiteWord> words;
  for (double start : starts) words.push_back({"w", start, std::nullopt});
  return words;
}

TEST(NemotronTranscribeLiteSpeakersTests, DownsamplingAndAlignment) {
  std::vector<float> ramp;  // 100 frames; speaker 0 holds the frame index, speaker 1 twice it
  for (int f = 0; f < 100; ++f) {
    ramp.push_back(static_cast<float>(f));
    ramp.push_back(static_cast<float>(2 * f));
  }
  // 100 frames in groups of 8 make 12 full groups and one of 4. The first averages 0 to 7, which
  // is 3.5. The last averages 96 to 99, which is 97.5: it is divided by its own 4 frames, not by
  // 8.
  const std::vector<float> averaged = Speakers::downsample(ramp, 100, 2, 8);
  ASSERT_EQ(averaged.size(), 26u);  // 13 frames, the last of 4
  EXPECT_EQ(averaged[0], 3.5f);
  EXPECT_EQ(averaged[1], 7.0f);
  EXPECT_EQ(averaged[24], 97.5f);
  EXPECT_EQ(averaged[25], 195.0f);

  // A target shorter than the 13 frames drops frames from the end.
  const std::vector<float> twelve = Speakers::align(averaged, 2, 12);
  EXPECT_EQ(twelve, std::vector<float>(averaged.begin(), averaged.begin() + 24));
  // A longer target repeats the last frame, so frames 13 and 14 equal frame 12.
  const std::vector<float> fifteen = Speakers::align(averaged, 2, 15);
  ASSERT_EQ(fifteen.size(), 30u);
  EXPECT_EQ(std::vector<float>(fifteen.begin(), fifteen.begin() + 26), averaged);
  for (int f = 13; f < 15; ++f) {
    EXPECT_EQ(fifteen[static_cast<std::size_t>(2 * f)], 97.5f);
    EXPECT_EQ(fifteen[static_cast<std::size_t>(2 * f + 1)], 195.0f);
  }

  // With no input there is no last frame to repeat, so alignment fills 3 frames x 8 speakers = 24
  // zeros.
  EXPECT_TRUE(Speakers::downsample({}, 0, S, 8).empty());
  EXPECT_EQ(Speakers::align({}, S, 3), std::vector<float>(24, 0.0f));
}

// The rules pinned here: a value counts only above 0.5, a speaker needs at least 25 active encoder
// frames in all to be considered, and the search goes outward from the word's centre by up to 12
// frames. A word that finds nobody takes the previous word's label, or 0 if it is the first.
TEST(NemotronTranscribeLiteSpeakersTests, LabelsFollowTheNearestActiveSpeaker) {
  struct Case {
    const char* name;
    int frames;
    std::vector<Active> activity;
    std::vector<double> starts;
    std::vector<int> labels;
    int diarizerFrames = -1;  // the activity's own frame count unless given
  };
  // The long runs at 100 to 130 and 150 to 180 only lift their speakers over the 25-frame minimum,
  // so that the single frames near the word count. In the reach case the word at 1.0 s has centre
  // 12 and finds speaker 4 at frame 24, exactly 12 away. The word at 3.77 s has centre 47; frame
  // 60 is 13 away, so speaker 6 isn't found and the label 4 is carried over. In the case past the
  // end, the start lies far beyond frame 39, where speaker 6 is the active one.
  const std::vector<Case> cases = {
      {"no diarizer frames", 10, {}, {0.0, 0.5}, {0, 0}, 0},
      {"no words", 40, {{0, 40, 3, 0.9f}}, {}, {}},
      {"24 active frames silence the speaker", 40, {{0, 24, 3, 0.9f}}, {0.0, 1.0}, {0, 0}},
      {"25 active frames keep it", 40, {{0, 25, 3, 0.9f}}, {0.0, 1.0}, {3, 3}},
      {"0.5 exactly never counts", 40, {{0, 40, 3, 0.5f}}, {0.0}, {0}},
      {"a tie goes to the lower index", 40, {{0, 40, 5, 0.8f}, {0, 40, 2, 0.8f}}, {1.0}, {2}},
      {"the larger value wins", 40, {{0, 40, 5, 0.9f}, {0, 40, 2, 0.8f}}, {1.0}, {5}},
      // A word at 1.0 s has centre 12; 10 and 14 lie equally far, the earlier side first.
      {"earlier side first", 200, {{10, 11, 1, 0.9f}, {14, 15, 4, 0.9f}, {100, 130, 1, 0.9f}, {150, 180, 4, 0.9f}},
       {1.0}, {1}},
      {"nearer frame first", 200, {{9, 10, 1, 0.9f}, {14, 15, 4, 0.9f}, {100, 130, 1, 0.9f}, {150, 180, 4, 0.9f}},
       {1.0}, {4}},
      {"the centre itself", 200, {{12, 13, 1, 0.9f}, {12, 13, 4, 0.7f}, {100, 130, 1, 0.9f}, {150, 180, 4, 0.9f}},
       {1.0}, {1}},
      {"12 frames reach, 13 do not", 200, {{24, 25, 4, 0.9f}, {150, 180, 4, 0.9f}, {60, 61, 6, 0.9f}, {100, 130, 6, 0.9f}},
       {1.0, 3.77}, {4, 4}},
      {"a word past the end looks from the last frame", 40, {{0, 10, 2, 0.9f}, {10, 40, 6, 0.9f}, {0, 20, 2, 0.9f}},
       {100.0}, {6}},
      {"quiet words carry the previous label, the first takes 0", 200,
       {{40, 70, 3, 0.9f}}, {0.0, 4.0, 8.0, 15.0}, {0, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> diarizer = diarizerActivity(encoderActivity(c.frames, c.activity));
    const int frames = c.diarizerFrames >= 0 ? c.diarizerFrames : c.frames * 8;
    // The case without diarizer frames passes an empty table as well as a count of 0, so the two
    // agree.
    EXPECT_EQ(Speakers::speakers(wordsAt(c.starts), c.diarizerFrames == 0 ? std::vector<float>{} : diarizer, frames,
                                 c.frames, S),
              c.labels);
  }
}

// A models root of its own (XDG_DATA_HOME) holding the offline diarizer's fixture repository.
class NemotronTranscribeLiteSpeakerTranscriptionTests : public ::testing::Test {
 protected:
  // Offline mode is a static setting of ModelHub, not part of this fixture, so the destructor has
  // to switch it off again or it would stay on for later tests in the process.
  NemotronTranscribeLiteSpeakerTranscriptionTests() {
    environment.set("XDG_DATA_HOME", (temp / "data").string());
    ModelHub::setOfflineMode(true);
  }
  ~NemotronTranscribeLiteSpeakerTranscriptionTests() override { ModelHub::setOfflineMode(false); }

  fs::path modelsRoot() const { return temp / "data" / "Sonarelle" / "Models"; }
  // Each call writes the recogniser's set to temp/lite before loading it. A test that loads that
  // folder directly has to call this first.
  NemotronTranscribeLiteManager manager() {
    return NemotronTranscribeLiteManager(NemotronTranscribeLiteModels::load(
        testing::writeNemotronLiteFolder(temp / "lite"), platform::MLComputeUnits::cpuOnly));
  }
  // Speaker A (slot 0) for 0-4 s and 8-12 s, B (slot 1) for 4-8 s, a word 1 s and 2.5 s into
  // each stretch. The words' bursts last 1.2 s: band 16 must be high in most frames for the
  // little of speaker B's tone that reaches it to normalise below 0.
  static std::vector<float> conversation() {
    // The bursts are added on top of the voice tones, so the recogniser and the diarizer get one
    // signal that carries both words and speakers.
    const auto voices = testing::nemotron3ToneAudio(12, {{0, 0, 4}, {1, 4, 8}, {0, 8, 12}});
    return testing::nemotronLiteToneBursts(12, kWordFrames, voices, 1.2, 0.05f);
  }

  // Encoder frames of 0.08 s: 12 is 0.96 s and 31 is 2.48 s; 62 and 81 fall in the second stretch,
  // 112 and 131 in the third.
  static inline const std::vector<int> kWordFrames = {12, 31, 62, 81, 112, 131};
  platform::testing::TemporaryDirectory temp;
  testing::ScopedEnvironment environment;
};

TEST_F(NemotronTranscribeLiteSpeakerTranscriptionTests, AlternatingSpeakersAreLabelled) {
  testing::writeNemotronLiteDiarizer(modelsRoot());
  auto recogniser = manager();
  const auto result = recogniser.transcribeWithSpeakers(conversation(), platform::MLComputeUnits::cpuOnly);
  ASSERT_EQ(result.words.size(), kWordFrames.size());
  const std::vector<int> expected = {0, 0, 1, 1, 0, 0};
  for (std::size_t i = 0; i < result.words.size(); ++i) {
    EXPECT_EQ(result.words[i].text, "the");
    EXPECT_NEAR(result.words[i].start, kWordFrames[i] * 0.08, 1e-9);
    EXPECT_EQ(result.words[i].speaker, expected[i]) << i;
  }
  ASSERT_TRUE(result.timings.diarizerSeconds);
  EXPECT_GT(*result.timings.diarizerSeconds, 0);
  // The total has to cover the time spent on diarization, which therefore can't exceed it.
  EXPECT_GE(result.timings.totalSeconds, *result.timings.diarizerSeconds);
  EXPECT_DOUBLE_EQ(result.durationSeconds, 12.0);
  // The labels 0, 0, 1, 1, 0, 0 change twice, which makes three turns.
  EXPECT_EQ(result.turns().size(), 3u);
}

// Runs `before` ahead of every prediction of the model it wraps.
class PreludeModel : public platform::MLModel {
 public:
  // The base class is initialised before the members, so inner still holds the model when its
  // description and configuration are read; only then is it moved.
  PreludeModel(std::shared_ptr<platform::MLModel> inner, std::function<void()> before)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)), before_(std::move(before)) {}

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input, platform::MLState*,
                                                       const platform::MLPredictionOptions& options) override {
    before_();
    return inner_->prediction(input, options);
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  std::function<void()> before_;
};

// The caller must not get the transcription's error while the diarizer is still loading. The hook
// sets entered when a load begins and left 300 ms later, so a call that returned too early would
// find entered set and left not.
TEST_F(NemotronTranscribeLiteSpeakerTranscriptionTests, ATranscriptionErrorWaitsForTheCancelledDiarization) {
  testing::writeNemotronLiteDiarizer(modelsRoot());
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, left = false;
  // The second recogniser's encoder fails once the diarizer is loading.
  auto plain = manager();
  // Loads the folder that manager() has just written. This and both recognisers come before the
  // hook is installed, so that only diarizer loads set the flags.
  auto models = NemotronTranscribeLiteModels::load(temp / "lite", platform::MLComputeUnits::cpuOnly);
  // The first encoder call fails, but the wrapper around it waits until a diarizer load has begun.
  // This makes the error arise in the middle of that load and not before it.
  auto failing = std::make_shared<platform::FaultInjectingModel>(models.encoder);
  failing->failOnCall(1);
  models.encoder = std::make_shared<PreludeModel>(failing, [&] {
    std::unique_lock lock(mutex);
    // Bounded to 30 s, so a diarizer that never starts leads to a failed expectation instead of a
    // hang.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  });
  NemotronTranscribeLiteManager failingRecogniser(models);

  platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path&) {
    {
      // The lock is held only for this inner block. It must be free during the sleep, or the
      // waiting encoder couldn't wake and fail while the load is still under way.
      std::lock_guard lock(mutex);
      entered = true;
      changed.notify_all();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(mutex);
    left = true;
    return model;
  });
  EXPECT_EQ(thrownDescription([&] {
              // 319 samples are too few, so the recogniser rejects the audio by itself.
              plain.transcribeWithSpeakers(std::vector<float>(319, 0.0f), platform::MLComputeUnits::cpuOnly);
            }),
            ASRError(ASRError::Kind::invalidAudioData).errorDescription());
  {
    std::lock_guard lock(mutex);
    // The rejection may come before the diarizer begins to load, so either both flags are set or
    // neither is. Only a load begun and not finished is wrong.
    EXPECT_EQ(entered, left);
    // Reset for the second run, which has to set both flags anew.
    entered = left = false;
  }
  // The encoder's error comes only after the diarizer's load has ended.
  EXPECT_THROW(failingRecogniser.transcribeWithSpeakers(conversation(), platform::MLComputeUnits::cpuOnly),
               platform::MLModelError);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(entered);
  EXPECT_TRUE(left);
}

TEST_F(NemotronTranscribeLiteSpeakerTranscriptionTests, DiarizerLoadErrorsSurface) {
  auto recogniser = manager();
  // No diarizer was written into the models root, so loading it directly fails. That text is the
  // expected one, which ties the test to the error passing through unaltered and not to its
  // wording.
  const std::string expected = thrownDescription(
      [] { Nemotron3Models::loadFromHuggingFace(Nemotron3Config::offline(), std::nullopt, platform::MLComputeUnits::cpuOnly); });
  // Makes sure that the direct load really failed; otherwise the comparison below could match two
  // calls that both succeeded.
  ASSERT_NE(expected, "no error");
  EXPECT_EQ(thrownDescription([&] {
              recogniser.transcribeWithSpeakers(testing::nemotronLiteToneBursts(2, {3}), platform::MLComputeUnits::cpuOnly);
            }),
            expected);
  // The recogniser is still usable.
  EXPECT_EQ(recogniser.transcribe(testing::nemotronLiteToneBursts(2, {3})).words.size(), 1u);
}

TEST_F(NemotronTranscribeLiteSpeakerTranscriptionTests, OtherCallsRunWhileTheDiarizationIsAwaited) {
  testing::writeNemotronLiteDiarizer(modelsRoot());
  // Built before the hook is installed, because loading the recogniser's own models would
  // otherwise block in it.
  auto recogniser = manager();
  std::mutex mutex;
  std::condition_variable changed;
  bool diarizerLoading = false, plainDone = false, releasedByPlainCall = false;
  platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path&) {
    std::unique_lock lock(mutex);
    diarizerLoading = true;
    changed.notify_all();
    // Held until the plain transcription is through; without the actor letting it in, the
    // wait times out.
    releasedByPlainCall = changed.wait_for(lock, std::chrono::seconds(30), [&] { return plainDone; });
    return model;
  });
  NemotronTranscribeLiteResult labelled;
  platform::Task speakers([&] {
    labelled = recogniser.transcribeWithSpeakers(conversation(), platform::MLComputeUnits::cpuOnly);
  });
  {
    std::unique_lock lock(mutex);
    // The plain call may start only once the labelled one is held inside the diarizer's load,
    // otherwise the two might not overlap.
    changed.wait(lock, [&] { return diarizerLoading; });
  }
  const auto plain = recogniser.transcribe(testing::nemotronLiteToneBursts(3, {7}));
  {
    std::lock_guard lock(mutex);
    plainDone = true;
    changed.notify_all();
  }
  // The task has to finish before labelled and releasedByPlainCall are read, since it is the one
  // that writes them.
  speakers.value();
  EXPECT_TRUE(releasedByPlainCall);
  EXPECT_EQ(plain.words.size(), 1u);
  EXPECT_EQ(labelled.words.size(), kWordFrames.size());
}

}  // namespace
}  // namespace sonarelle
