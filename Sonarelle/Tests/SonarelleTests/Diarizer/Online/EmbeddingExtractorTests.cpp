/*
 * Checks how EmbeddingExtractor turns audio and speaker masks into model inputs, and model outputs
 * into one embedding per mask. The tests hand it a model double and look at both sides: the rows
 * the model received and the vectors that came back. VoiceEmbeddingModel records its inputs and
 * answers by voice, while a plain MLModelDouble with its own handler scripts missing, unusual or
 * failing outputs. The 10 passed to getEmbeddings is the activity threshold for running the model.
 */
#include "Diarizer/Extraction/EmbeddingExtractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Diarizer/Core/DiarizerError.h"
#include "ModelRuntime/MLModelError.h"
#include "OnlineModelFixtures.h"

namespace {

using ::testing::Each;
using ::testing::IsEmpty;
using platform::MLFeatureValue;
using platform::MLModelDouble;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::DiarizerError;
using sonarelle::EmbeddingExtractor;
using sonarelle::testing::kFrames;
using sonarelle::testing::kVoiceA;
using sonarelle::testing::VoiceEmbeddingModel;
using Outputs = std::map<std::string, MLFeatureValue>;

std::vector<float> mask(float value, int frames = kFrames) {
  return std::vector<float>(frames, value);
}

// A ramp, so every sample tells where it came from.
std::vector<float> ramp(size_t count) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i + 1);
  return samples;
}

TEST(EmbeddingExtractorTests, OnlyMasksWithEnoughActivityRunTheModel) {
  auto model = std::make_shared<VoiceEmbeddingModel>();
  EmbeddingExtractor extractor(model);
  EXPECT_THAT(extractor.getEmbeddings(std::vector<float>(160000, kVoiceA), {}, 10), IsEmpty());
  EXPECT_EQ(model->predictionCount(), 0);

  std::vector<float> five(kFrames, 0.0f);
  std::fill(five.begin(), five.begin() + 5, 1.0f);
  std::vector<float> forty(kFrames, 0.0f);
  std::fill(forty.begin() + 100, forty.begin() + 140, 1.0f);
  // Five active frames and none at all fall below the threshold of 10, so only the mask with forty
  // runs the model. The skipped masks still return zero vectors, which keeps each result at the
  // index of its mask.
  const auto embeddings =
      extractor.getEmbeddings(std::vector<float>(160000, kVoiceA), {five, forty, mask(0)}, 10);
  ASSERT_EQ(embeddings.size(), 3u);
  EXPECT_EQ(model->predictionCount(), 1);
  EXPECT_THAT(embeddings[0], Each(0.0f));
  EXPECT_THAT(embeddings[2], Each(0.0f));
  ASSERT_EQ(embeddings[1].size(), 256u);
  // All forty selected frames hold voice A, so the counts are 40, 0, 0 with norm 40, and axis 0
  // becomes 5 × 40 / 40 = 5.
  EXPECT_EQ(embeddings[1][0], 5.0f);
  EXPECT_EQ(model->calls().at(0).at("mask"), std::vector<double>(forty.begin(), forty.end()));
}

TEST(EmbeddingExtractorTests, ShortAudioAndItsMaskFramesAreRepeated) {
  auto model = std::make_shared<VoiceEmbeddingModel>();
  EmbeddingExtractor extractor(model);
  std::vector<float> numbered(kFrames);
  // Frame f carries f + 1, so a recorded mask value shows which frame it was copied from.
  for (int f = 0; f < kFrames; ++f) numbered[f] = static_cast<float>(f + 1);
  extractor.getEmbeddings(ramp(40000), {numbered}, 10);
  extractor.getEmbeddings(ramp(160000), {numbered}, 10);
  extractor.getEmbeddings(ramp(40100), {numbered}, 10);

  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 3u);
  // 2.5 s fills the 10 s row four times over; (589 × 40,000 + 80,000) div 160,000 = 147 frames.
  const std::vector<double>& waveform = calls[0].at("waveform");
  // These positions sit at the ends and seams of the copies: 39,999 holds 40,000, and 40,000
  // starts again at 1.
  for (size_t i : {0u, 39999u, 40000u, 79999u, 120000u, 159999u}) {
    EXPECT_EQ(waveform[i], static_cast<double>(i % 40000 + 1)) << i;
  }
  const std::vector<double>& repeated = calls[0].at("mask");
  for (int f = 0; f < kFrames; ++f) ASSERT_EQ(repeated[f], f % 147 + 1) << f;

  EXPECT_EQ(calls[1].at("waveform")[159999], 160000.0);
  EXPECT_EQ(calls[1].at("mask"), std::vector<double>(numbered.begin(), numbered.end()));
  // 147.6 frames of real audio round up to 148.
  EXPECT_EQ(calls[2].at("mask")[148], 1.0);
  // Frame 147 still belongs to the first copy and holds 148; rounding down would have restarted
  // the mask here with 1.
  EXPECT_EQ(calls[2].at("mask")[147], 148.0);
}

TEST(EmbeddingExtractorTests, AudioBeyondTenSecondsRunsIntoTheNextRows) {
  std::vector<double> rowOne;
  auto model = std::make_shared<MLModelDouble>(VoiceEmbeddingModel::description());
  model->setHandler([&rowOne](const MLModelDouble::Call& call) {
    const auto values = platform::valuesOf(*call.input.featureValue("waveform")->multiArrayValue());
    // Takes the second of the three rows, which RecordingModel would not keep because it stores
    // the first row alone.
    rowOne.assign(values.begin() + 160000, values.begin() + 320000);
    return Outputs{};
  });
  EmbeddingExtractor extractor(model);
  const auto embeddings = extractor.getEmbeddings(ramp(200000), {mask(1)}, 10);
  EXPECT_THAT(embeddings.at(0), Each(0.0f));  // no "embedding" output
  EXPECT_EQ(rowOne[0], 160001.0);
  EXPECT_EQ(rowOne[39999], 200000.0);
  EXPECT_EQ(rowOne[40000], 0.0);
}

TEST(EmbeddingExtractorTests, OutputsTooSmallToHoldAnEmbeddingAreRefused) {
  struct Case {
    const char* name;
    std::shared_ptr<MLMultiArray> output;
    bool refused;
  };
  // Rows hold 128 values but start 144 apart, so element 200, at row 1 and column 72, sits at
  // storage offset 216. Reading offset 200 would give row 1, column 56, which is element 184.
  auto padded = platform::makeStridedArray({2, 128}, MLMultiArrayDataType::float32, {144, 1});
  for (int i = 0; i < 256; ++i) (*padded)[i] = i;
  const Case cases[] = {
      {"255 values", MLMultiArray::make({1, 255}, MLMultiArrayDataType::float32), true},
      {"Float16", MLMultiArray::make({1, 256}, MLMultiArrayDataType::float16), true},
      {"padded rows", padded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<MLModelDouble>(VoiceEmbeddingModel::description());
    model->setHandler([&c](const MLModelDouble::Call&) {
      return Outputs{{"embedding", MLFeatureValue(c.output)}};
    });
    EmbeddingExtractor extractor(model);
    try {
      const auto embeddings = extractor.getEmbeddings(ramp(100), {mask(1)}, 10);
      // Reaching this line means no error was thrown, so it fails for a refused case; the catch
      // block makes the opposite check.
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(embeddings.at(0)[200], 200.0f);  // read in row-major order, padding skipped
    } catch (const DiarizerError& error) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(error.kind(), DiarizerError::Kind::embeddingExtractionFailed);
    }
  }
}

TEST(EmbeddingExtractorTests, APredictionErrorEndsTheCall) {
  auto model = std::make_shared<MLModelDouble>(VoiceEmbeddingModel::description());
  model->setHandler([](const MLModelDouble::Call& call) -> Outputs {
    // Call indices start at 0, so the second mask fails. The first gets no outputs, which does not
    // end the call, and the third must never reach the model.
    if (call.index == 1) throw platform::MLModelError(platform::MLModelError::Kind::generic, "boom");
    return {};
  });
  EmbeddingExtractor extractor(model);
  EXPECT_THROW(extractor.getEmbeddings(ramp(100), {mask(1), mask(1), mask(1)}, 10),
               platform::MLModelError);
  EXPECT_EQ(model->predictionCount(), 2);
}

}  // namespace
