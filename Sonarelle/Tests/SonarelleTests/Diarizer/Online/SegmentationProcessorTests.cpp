/*
 * Runs SegmentationProcessor::getSegments against model doubles and checks both sides of it: the
 * samples that reach the model, and the per-frame speaker flags decoded from the scores that come
 * back. The first test reads the input from a recording model; the others install a handler on an
 * MLModelDouble, so the audio they pass is ten zeros and only the output matters. Bad outputs must
 * surface as DiarizerError, while an exception thrown by the model itself must arrive unchanged.
 */
#include "Diarizer/Segmentation/SegmentationProcessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Diarizer/Core/DiarizerError.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "OnlineModelFixtures.h"

namespace {

using ::testing::ElementsAre;
using platform::MLFeatureValue;
using platform::MLModelDouble;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::DiarizerError;
using sonarelle::SegmentationProcessor;
using sonarelle::testing::RecordingModel;
using sonarelle::testing::VoiceSegmentationModel;
using Outputs = std::map<std::string, MLFeatureValue>;

// A segmentation model that returns `output` for every call.
std::shared_ptr<MLModelDouble> returning(Outputs output) {
  auto model = std::make_shared<MLModelDouble>(VoiceSegmentationModel::description(3));
  model->setHandler([output](const MLModelDouble::Call&) { return output; });
  return model;
}

// Builds a [1, frames, classes] Float32 array from one row per frame. The class count comes from
// the first row, so there must be at least one row and no row may be longer than it.
std::shared_ptr<MLMultiArray> scores(const std::vector<std::vector<float>>& rows) {
  auto array = MLMultiArray::make({1, static_cast<int>(rows.size()),
                                   static_cast<int>(rows.front().size())},
                                  MLMultiArrayDataType::float32);
  for (size_t f = 0; f < rows.size(); ++f) {
    for (size_t c = 0; c < rows[f].size(); ++c) {
      (*array)[{0, static_cast<int>(f), static_cast<int>(c)}] = rows[f][c];
    }
  }
  return array;
}

// 100000 samples need 60000 zeros after them to reach 160000, and 170000 samples are 10000 too
// many. The fill values 0.25 and 0.5 are exact in binary, so they can be counted with plain
// equality after the widening to double.
TEST(SegmentationProcessorTests, TheChunkIsPaddedOrCutToTheInputLength) {
  const SegmentationProcessor processor;
  VoiceSegmentationModel model;
  processor.getSegments(std::vector<float>(100000, 0.25f), model, 160000);
  processor.getSegments(std::vector<float>(170000, 0.5f), model, 160000);
  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<double>& padded = calls[0].at("audio");
  ASSERT_EQ(padded.size(), 160000u);
  EXPECT_EQ(std::count(padded.begin(), padded.begin() + 100000, 0.25), 100000);
  EXPECT_EQ(std::count(padded.begin() + 100000, padded.end(), 0.0), 60000);
  EXPECT_EQ(std::count(calls[1].at("audio").begin(), calls[1].at("audio").end(), 0.5), 160000);
}

// The expected triples spell out the powerset: class 0 is silence, classes 1 to 3 are one speaker
// each, class 4 is speakers 0 and 1, class 5 is speakers 0 and 2. The last row ties classes 5 and
// 6 and must yield 1, 0, 1.
TEST(SegmentationProcessorTests, EachFrameDecodesItsBestClassThroughThePowerset) {
  const std::vector<std::vector<float>> rows = {
      {0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f},  // a tie keeps class 0
      {0, 0.9f, 0, 0, 0, 0, 0},
      {0, 0, 0.9f, 0, 0, 0, 0},
      {0, 0, 0, 0.9f, 0, 0, 0},
      {0, 0, 0, 0, 0.9f, 0, 0},
      {-5, -4, -3, -2, -1, 3, 0},  // raw scores, no softmax
      {0, 0, 0, 0, 0, 0.4f, 0.4f},  // a tie keeps the lower class
  };
  const SegmentationProcessor processor;
  auto model = returning({{"segments", MLFeatureValue(scores(rows))}});
  const auto result = processor.getSegments(std::vector<float>(10, 0), *model, 160000);
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_THAT(result.segments[0],
              ElementsAre(ElementsAre(0, 0, 0), ElementsAre(1, 0, 0), ElementsAre(0, 1, 0),
                          ElementsAre(0, 0, 1), ElementsAre(1, 1, 0), ElementsAre(1, 0, 1),
                          ElementsAre(1, 0, 1)));
  ASSERT_NE(result.featureProvider, nullptr);
  EXPECT_TRUE(result.featureProvider->featureValue("segments").has_value());
}

TEST(SegmentationProcessorTests, UnreadableOutputsAreRefused) {
  // One malformed output and the exact message it must produce. An absent key and a value that is
  // no array share the message in `missing`.
  struct Case {
    const char* name;
    Outputs output;
    std::string message;
  };
  const std::string missing = "Processing failed: Missing segments output from segmentation model";
  // The last case has the right type and shape, but its rows of 7 classes start 16 elements apart,
  // so reading the storage as one dense block would pick up padding as scores.
  const Case cases[] = {
      {"no segments", {{"other", MLFeatureValue(scores({{1, 0}}))}}, missing},
      {"not an array", {{"segments", MLFeatureValue::withDouble(1)}}, missing},
      {"Float16",
       {{"segments", MLFeatureValue(MLMultiArray::make({1, 2, 7}, MLMultiArrayDataType::float16))}},
       "Processing failed: Segmentation output must be a Float32 array of shape [batch, frames, "
       "classes]"},
      {"rank 2",
       {{"segments", MLFeatureValue(MLMultiArray::make({2, 7}, MLMultiArrayDataType::float32))}},
       "Processing failed: Segmentation output must be a Float32 array of shape [batch, frames, "
       "classes]"},
      {"eight classes", {{"segments", MLFeatureValue(scores({{0, 0, 0, 0, 0, 0, 0, 1}}))}},
       "Processing failed: Segmentation output has 8 classes; at most 7 are supported"},
      {"padded rows",
       {{"segments", MLFeatureValue(platform::makeStridedArray({1, 2, 7}, MLMultiArrayDataType::float32,
                                                               {32, 16, 1}))}},
       "Processing failed: Segmentation output rows are not contiguous"},
  };
  const SegmentationProcessor processor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = returning(c.output);
    try {
      processor.getSegments(std::vector<float>(10, 0), *model, 160000);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
      EXPECT_EQ(error.errorDescription(), c.message);
    }
  }
}

TEST(SegmentationProcessorTests, PredictionErrorsPassThrough) {
  auto model = std::make_shared<MLModelDouble>(VoiceSegmentationModel::description(3));
  // The body only throws, so the return type is spelled out; it would otherwise be deduced as
  // void.
  model->setHandler([](const MLModelDouble::Call&) -> Outputs {
    throw platform::MLModelError(platform::MLModelError::Kind::generic, "boom");
  });
  const SegmentationProcessor processor;
  EXPECT_THROW(processor.getSegments(std::vector<float>(10, 0), *model, 160000),
               platform::MLModelError);
}

}  // namespace
