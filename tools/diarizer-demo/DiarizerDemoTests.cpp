// The demo models on the demo conversation, without the pipeline between them: the
// segmentation model names the right voice (or silence) for nearly every frame, and the
// embeddings of one voice's turns point one way and the other voice's another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "DiarizerDemoConversation.h"
#include "DiarizerDemoModels.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AudioConverter.h"
#include "TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using platform::MLModel;
using platform::MLMultiArray;

// 160000 samples are 10 s at 16 kHz, the same span as 500 frames of 0.02 s. The three constants
// have to change together.
constexpr int kWindow = 160000;
constexpr int kFrames = 500;
constexpr double kFrameSeconds = 0.02;

// The shell's exit status is 0 only when it finds the command; the redirections keep the lookup
// out of the test output.
bool hasEspeak() { return std::system("command -v espeak-ng >/dev/null 2>&1") == 0; }

// Elements beyond `count` stay 0. `count` must not exceed the number of elements in `shape`, as
// the copy has no bound of its own.
std::shared_ptr<MLMultiArray> array(std::vector<int> shape, const float* values, size_t count) {
  auto result = MLMultiArray::make(std::move(shape), platform::MLMultiArrayDataType::float32);
  float* data = static_cast<float*>(result->dataPointer());
  std::fill(data, data + result->count(), 0.0f);
  std::copy(values, values + count, data);
  return result;
}

// Runs one prediction and copies the named output into a vector, so the caller holds nothing that
// points into the result's buffer. The output is read as 32-bit floats.
std::vector<float> run(MLModel& model, std::map<std::string, std::shared_ptr<MLMultiArray>> inputs,
                       const std::string& output) {
  std::map<std::string, platform::MLFeatureValue> features;
  for (auto& [name, value] : inputs) features.emplace(name, platform::MLFeatureValue(value));
  auto result = model.prediction(platform::MLDictionaryFeatureProvider(features));
  auto values = result->featureValue(output)->multiArrayValue();
  const float* data = static_cast<const float*>(values->dataPointer());
  return {data, data + values->count()};
}

class DiarizerDemoTests : public ::testing::Test {
 protected:
  // One demo serves both tests: speaking it takes a second or two.
  static void SetUpTestSuite() {
    // Leaves directory_ null, which SetUp takes as the sign to skip each test.
    if (!hasEspeak()) return;
    directory_ = new platform::testing::TemporaryDirectory();
    sablewick::demo::writeDiarizerDemoModels(*directory_ / "models");
    turns_ = sablewick::demo::writeDiarizerDemoConversation(directory_->path());
    // Comes after the conversation is written, since it reads that WAV file back. 16 kHz is the
    // rate that window() and the tests assume when they turn seconds into samples.
    audio_ = sonarelle::AudioConverter(16000).resampleAudioFile((*directory_ / "conversation.wav").string());
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }
  void SetUp() override {
    if (!directory_) GTEST_SKIP() << "espeak-ng is not installed";
  }

  static fs::path models() { return *directory_ / "models"; }

  // The window of audio that starts at `start` samples, zero-padded.
  static std::vector<float> window(size_t start) {
    // Samples past the end of the audio keep their 0, so the last window is still full length.
    std::vector<float> samples(kWindow, 0.0f);
    for (size_t i = 0; i < kWindow && start + i < audio_.size(); ++i) samples[i] = audio_[start + i];
    return samples;
  }

  // The true class of the frame at `seconds`: 0 silence, 1 the low voice, 2 the high one; -1
  // within 0.25 s of a boundary, where neither answer counts.
  static int truth(double seconds) {
    // The boundary check comes first, so a turn's edges on either side count for nothing. For a
    // turn from 2.0 to 4.0 s, 2.1 and 4.2 give -1, 3.0 gives the speaker's class, and 4.5 goes on
    // to the next turn.
    for (const auto& turn : turns_) {
      if (std::fabs(seconds - turn.start) < 0.25 || std::fabs(seconds - turn.end) < 0.25) return -1;
      if (seconds > turn.start && seconds < turn.end) return turn.speaker == "low" ? 1 : 2;
    }
    return 0;
  }

  // Static because GoogleTest makes a new fixture object for each test, while the demo is made
  // once for the suite.
  static platform::testing::TemporaryDirectory* directory_;
  static std::vector<sablewick::demo::DemoTurn> turns_;
  static std::vector<float> audio_;
};

platform::testing::TemporaryDirectory* DiarizerDemoTests::directory_ = nullptr;
std::vector<sablewick::demo::DemoTurn> DiarizerDemoTests::turns_;
std::vector<float> DiarizerDemoTests::audio_;

TEST_F(DiarizerDemoTests, SegmentationNamesTheVoiceOfNearlyEveryFrame) {
  auto model = MLModel::load(models() / "Segmentation.mlmodelc");
  int judged = 0, right = 0;
  // The windows follow each other without overlap. Frames in the padding of the last one are
  // judged too, as silence.
  for (size_t start = 0; start < audio_.size(); start += kWindow) {
    const std::vector<float> samples = window(start);
    const std::vector<float> scores =
        run(*model, {{"audio", array({1, 1, kWindow}, samples.data(), samples.size())}}, "segments");
    // Stops the test before the row pointers below could run past a shorter output.
    ASSERT_EQ(scores.size(), size_t{kFrames * 7});
    for (int frame = 0; frame < kFrames; ++frame) {
      // The time of the frame's centre in the whole conversation: frame 0 of the second window is
      // 160000 / 16000 + 0.01 = 10.01 s.
      const int expected = truth(start / 16000.0 + (frame + 0.5) * kFrameSeconds);
      if (expected < 0) continue;
      const float* row = scores.data() + frame * 7;
      // The index of the best score is compared with truth() directly, as both number silence 0
      // and the voices 1 and 2. A best score in classes 3 to 6 counts as wrong.
      const int best = static_cast<int>(std::max_element(row, row + 7) - row);
      ++judged;
      right += best == expected;
    }
  }
  // Integer arithmetic: with 499 judged frames the bound is 474, so 475 must be right. With no
  // judged frame the test fails, since 0 is not above 0.
  EXPECT_GT(right, judged * 95 / 100) << right << " of " << judged;
}

TEST_F(DiarizerDemoTests, EmbeddingsOfOneVoiceAgreeAndOfTwoVoicesDiffer) {
  auto fbank = MLModel::load(models() / "FBank.mlmodelc");
  auto embedding = MLModel::load(models() / "Embedding.mlmodelc");
  std::vector<std::vector<float>> embeddings;
  for (const auto& turn : turns_) {
    // A window that starts 1 s before the turn, masked to the turn's frames.
    const double offset = std::max(0.0, turn.start - 1.0);
    // The offset is held at 0 or more, because a negative one could not become a sample index. A
    // turn at 3.5 s gives offset 2.5 and sample 40000.
    const std::vector<float> samples = window(static_cast<size_t>(offset * 16000));
    const std::vector<float> features =
        run(*fbank, {{"audio", array({1, 1, kWindow}, samples.data(), samples.size())}}, "fbank_features");
    std::vector<float> mask(kFrames, 0.0f);
    for (int frame = 0; frame < kFrames; ++frame) {
      const double seconds = offset + (frame + 0.5) * kFrameSeconds;
      // Frames of the lead-in and of later turns get weight 0 and stay out of the embedding's
      // mean. With offset 2.5, a turn from 3.5 to 5.0 s keeps frames 50 to 124, whose centres run
      // from 3.51 to 4.99 s.
      mask[frame] = seconds > turn.start && seconds < turn.end ? 1.0f : 0.0f;
    }
    embeddings.push_back(run(*embedding,
                             {{"fbank_features", array({1, 2, kFrames}, features.data(), features.size())},
                              {"weights", array({1, kFrames}, mask.data(), mask.size())}},
                             "embedding"));
  }
  // Compares direction and not length. An all-zero embedding would give NaN, which fails either
  // expectation below.
  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
    return dot / std::sqrt(aa * bb);
  };
  for (size_t i = 0; i < turns_.size(); ++i) {
    for (size_t j = i + 1; j < turns_.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " and " + std::to_string(j));
      // Each pair is compared once. A similarity between 0.6 and 0.9 fails whether the speakers
      // are the same or not.
      const double similarity = cosine(embeddings[i], embeddings[j]);
      if (turns_[i].speaker == turns_[j].speaker) {
        EXPECT_GT(similarity, 0.9);
      } else {
        EXPECT_LT(similarity, 0.6);
      }
    }
  }
}

}  // namespace
