/*
 * Runs the recogniser on small fixture models, with audio that encodes a token id and a weight per
 * frame, and checks the text, the timestamps and the error messages. The fixture models are loaded
 * once for the suite. A test that has to watch or break a step copies the struct, puts a recording
 * or fault-injecting wrapper in place of one model and builds its manager from the copy. The
 * nine-frame, four-token phrase of niHaoShiJie is the usual input, and the expected counts 9 and 4
 * in the error cases come from it.
 */
#include "ASR/Paraformer/ParaformerManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InputRecordingModel.h"
#include "Logging/LogCapture.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "ParaformerFixtures.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
namespace Ids = testing::ParaformerIds;
using platform::FaultInjectingModel;
using platform::MLMultiArray;
using testing::ParaformerFrame;
using testing::thrownDescription;

using RecordingModel = testing::InputRecordingModel;

class ParaformerManagerTests : public ::testing::Test {
 protected:
  // Writing and loading the folders is done once, not per test. Both are written at the fp16
  // precision; what sets "half" apart is float16Outputs, so the folder names speak of the output
  // arrays and not of the precision.
  static void SetUpTestSuite() {
    directory_ = new platform::testing::TemporaryDirectory();
    testing::writeParaformerFolder(directory_->path() / "fp32", ParaformerPrecision::fp16);
    testing::writeParaformerFolder(directory_->path() / "half", ParaformerPrecision::fp16, {.float16Outputs = true});
    models_ = new ParaformerModels(testing::loadParaformerFixture(directory_->path() / "fp32", ParaformerPrecision::fp16));
    half_ = new ParaformerModels(testing::loadParaformerFixture(directory_->path() / "half", ParaformerPrecision::fp16));
  }
  static void TearDownTestSuite() {
    // The models are released before the directory they were loaded from.
    delete models_;
    delete half_;
    delete directory_;
  }

  // 你 over two frames of 0.5, 好 on one of 1, 世 over four of 0.25, 界 over two of 0.5.
  static std::vector<float> niHaoShiJie() {
    // Each token's weights add up to 1, so the running sum fires at frames 1, 2, 6 and 8: nine
    // frames give four tokens.
    return testing::paraformerFrameAudio({{Ids::ni, 0.5f}, {Ids::ni, 0.5f}, {Ids::hao, 1.0f}, {Ids::shi, 0.25f},
                                          {Ids::shi, 0.25f}, {Ids::shi, 0.25f}, {Ids::shi, 0.25f}, {Ids::jie, 0.5f},
                                          {Ids::jie, 0.5f}});
  }
  // At the default weight of 1 each frame completes a token by itself, so n ids give n tokens; a
  // smaller weight lets the same ids fall short of firing.
  static std::vector<float> oneFramePerToken(const std::vector<int>& tokens, float weight = 1.0f) {
    std::vector<ParaformerFrame> frames;
    for (int token : tokens) frames.push_back({token, weight});
    return testing::paraformerFrameAudio(frames);
  }

  // Owned by the suite's set-up and tear-down. Replacing a model through these pointers would
  // carry over into later tests, so tests change a copy of the struct instead.
  static platform::testing::TemporaryDirectory* directory_;
  static ParaformerModels* models_;
  static ParaformerModels* half_;
};

platform::testing::TemporaryDirectory* ParaformerManagerTests::directory_ = nullptr;
ParaformerModels* ParaformerManagerTests::models_ = nullptr;
ParaformerModels* ParaformerManagerTests::half_ = nullptr;

TEST_F(ParaformerManagerTests, TranscribesTheTokensTheWeightsFold) {
  ParaformerManager manager(*models_);
  EXPECT_EQ(manager.transcribe(niHaoShiJie()), "你好世界");
  // Dropped ids (blank, start, end), an id without a piece, words joined by one space, "@@" kept.
  EXPECT_EQ(manager.transcribe(oneFramePerToken({Ids::sos, Ids::ok, Ids::blank, Ids::eos, Ids::go, Ids::unknown,
                                                 Ids::hel})),
            "ok gohel@@");
}

TEST_F(ParaformerManagerTests, SilenceSkipsTheDecoder) {
  ParaformerModels models = *models_;
  auto decoder = std::make_shared<FaultInjectingModel>(models.decoder);
  models.decoder = decoder;
  ParaformerManager manager(models);
  // Three weights of 0.1 make 0.3 and the single frame below makes 0.5. Even with the 0.45 tail
  // seen in ParaformerCifTests that is 0.75 and 0.95, under the 1 a token needs. With no token
  // there is nothing to decode, so the decoder's call count has to stay 0.
  EXPECT_EQ(manager.transcribe(oneFramePerToken({Ids::ni, Ids::ni, Ids::ni}, 0.1f)), "");
  EXPECT_EQ(manager.transcribe(std::vector<float>(100, 0.0f)), "");
  EXPECT_TRUE(manager.transcribeWithTimestamps(oneFramePerToken({Ids::ni}, 0.5f)).empty());
  EXPECT_EQ(decoder->callCount(), 0);
}

TEST_F(ParaformerManagerTests, LongAudioIsCutAt512FramesAndTokensAt128) {
  ParaformerModels models = *models_;
  auto encoder = std::make_shared<RecordingModel>(models.encoder);
  auto decoder = std::make_shared<RecordingModel>(models.decoder);
  models.encoder = encoder;
  models.decoder = decoder;
  ParaformerManager manager(models);
  platform::LogCapture capture;
  // 600 frames of one token each (weight 1): 512 reach the encoder, 128 the decoder.
  const std::string text = manager.transcribe(oneFramePerToken(std::vector<int>(600, Ids::go)));
  // A single call shows that the frames past 512 are dropped, not run as a second chunk.
  ASSERT_EQ(encoder->calls().size(), 1u);
  EXPECT_EQ(encoder->calls()[0].at("speech").shape, (std::vector<int>{1, 512, 560}));
  EXPECT_EQ(encoder->calls()[0].at("speech_lengths").value, 512);
  ASSERT_EQ(decoder->calls().size(), 1u);
  // The two limits are separate: the token count is cut to 128 while the encoder length passed
  // along stays 512.
  EXPECT_EQ(decoder->calls()[0].at("tn").value, 128);
  EXPECT_EQ(decoder->calls()[0].at("elen").value, 512);
  std::string expected = "go";
  for (int i = 1; i < 128; ++i) expected += " go";
  EXPECT_EQ(text, expected);
  std::vector<std::string> warnings;
  for (const auto& record : capture.records()) {
    if (record.category == "ParaformerManager") warnings.push_back(record.message);
  }
  // The whole list is compared, so cutting the tokens to 128 must add no message of its own in
  // this category.
  EXPECT_EQ(warnings, (std::vector<std::string>{"audio too long (600 frames); truncating to 512"}));

  // 200 frames take bucket 256.
  manager.transcribe(oneFramePerToken(std::vector<int>(200, Ids::go)));
  // Index 1 is the second transcribe call. 200 frames are too many for bucket 128, so the input
  // takes the next one up, 256.
  EXPECT_EQ(encoder->calls()[1].at("speech").shape, (std::vector<int>{1, 256, 560}));
}

// A copy of a rank-3 array of `type` whose rows are `stride` elements apart (padding 99).
std::shared_ptr<MLMultiArray> restrided(const MLMultiArray& array, platform::MLMultiArrayDataType type, int stride) {
  const auto& shape = array.shape();
  // Strides count elements, outermost axis first. `stride` must be at least shape[2], or the end
  // of each row is lost, and the loops below fill one batch, so shape[0] has to be 1.
  auto copy = platform::makeStridedArray(shape, type, {shape[1] * stride, stride, 1});
  const std::vector<double> values = platform::valuesOf(array);
  for (int t = 0; t < shape[1]; ++t) {
    for (int v = 0; v < stride; ++v) {
      // The source values are dense, row t starting at t × shape[2], while the copy's row starts
      // at t × stride. With 512 columns and a stride of 528, row 1 is read from 512 and written
      // from 528. Columns 512 to 527 hold 99, so a reader that ignores the strides goes wrong from
      // row 1 on.
      const double value = v < shape[2] ? values[static_cast<std::size_t>(t) * shape[2] + v] : 99.0;
      const std::size_t at = static_cast<std::size_t>(t) * stride + v;
      // The raw pointer must be cast to the array's element type; whatever is not float64 is
      // written as float32, so the helper takes just these two types.
      if (type == platform::MLMultiArrayDataType::float64) {
        static_cast<double*>(copy->dataPointer())[at] = value;
      } else {
        static_cast<float*>(copy->dataPointer())[at] = static_cast<float>(value);
      }
    }
  }
  return copy;
}

TEST_F(ParaformerManagerTests, EncoderRowsOfAnyTypeAndLayoutGiveTheSameText) {
  struct Case {
    const char* name;
    ParaformerModels models;
  };
  // Wraps the encoder in a copy of the models and passes its output arrays through `change`,
  // leaving the suite's own encoder as it was.
  auto transformedEncoder = [&](std::function<std::shared_ptr<MLMultiArray>(const MLMultiArray&)> change) {
    ParaformerModels models = *models_;
    auto encoder = std::make_shared<FaultInjectingModel>(models.encoder);
    encoder->setOutputTransform(platform::transformingArrays(std::move(change)));
    models.encoder = encoder;
    return models;
  };
  const std::vector<Case> cases = {
      {"Float16", *half_},
      {"float64", transformedEncoder([](const MLMultiArray& a) {
         // A stride equal to the row width adds no padding, so this case tests the element type
         // alone; the next one keeps float32 and tests the padding alone.
         return restrided(a, platform::MLMultiArrayDataType::float64, a.shape()[2]);
       })},
      {"padded rows", transformedEncoder([](const MLMultiArray& a) {
         return restrided(a, platform::MLMultiArrayDataType::float32, a.shape()[2] + 16);
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParaformerManager manager(c.models);
    EXPECT_EQ(manager.transcribe(niHaoShiJie()), "你好世界");
  }
}

// A weight model that answers `count` weights of 1 whatever rows it gets.
std::shared_ptr<platform::MLModel> fixedAlphas(int count) {
  auto model = std::make_shared<platform::MLModelDouble>();
  // `count` is captured by value because the handler runs after this function has returned.
  model->setHandler([count](const platform::MLModelDouble::Call&) {
    auto weights = MLMultiArray::make({1, count}, platform::MLMultiArrayDataType::float32);
    for (int i = 0; i < count; ++i) (*weights)[i] = 1.0;
    return std::map<std::string, platform::MLFeatureValue>{{"alphas", platform::MLFeatureValue(weights)}};
  });
  return model;
}

TEST_F(ParaformerManagerTests, MissingAndShortOutputsAreReported) {
  struct Case {
    const char* name;
    std::function<void(ParaformerModels&)> change;
    std::string description;
  };
  // Takes the model slot by reference and puts the wrapper into it, so the fault lands in the
  // struct that the case was given.
  auto wrap = [](std::shared_ptr<platform::MLModel>& model, FaultInjectingModel::OutputTransform transform) {
    auto faulty = std::make_shared<FaultInjectingModel>(model);
    faulty->setOutputTransform(std::move(transform));
    model = faulty;
  };
  // Limits axis 1 to `rows` and, above rank 2, axis 2 to `columns`. A limit above the real size
  // leaves the axis alone, as 1800 rows does in the narrow case. The weights have rank 2, so
  // slice(4, 0) does not use its 0.
  auto slice = [](int rows, int columns) {
    return platform::transformingArrays([rows, columns](const MLMultiArray& a) {
      std::vector<int> shape = a.shape();
      shape[1] = std::min(shape[1], rows);
      if (shape.size() > 2) shape[2] = std::min(shape[2], columns);
      auto copy = MLMultiArray::make(shape, platform::MLMultiArrayDataType::float32);
      std::vector<int> index(shape.size(), 0);
      for (int i = 0; i < copy->count(); ++i) {
        int rest = i;
        // Splits the flat position into one index per axis, last axis first: in shape [1, 5, 512],
        // i = 1030 gives column 6, then row 2 and batch 0. Indexing by axis leaves the source's
        // strides to the array.
        for (std::size_t d = shape.size(); d-- > 0;) {
          index[d] = rest % shape[d];
          rest /= shape[d];
        }
        (*copy)[std::span<const int>(index)] = a[std::span<const int>(index)];
      }
      return copy;
    });
  };
  const std::string prefix = "ASR processing failed: Paraformer ";
  const std::vector<Case> cases = {
      {"no features", [&](ParaformerModels& m) { wrap(m.preprocessor, platform::removingFeature("features")); },
       prefix + "preprocessor produced no `features`"},
      {"no enc_out", [&](ParaformerModels& m) { wrap(m.encoder, platform::removingFeature("enc_out")); },
       prefix + "encoder produced no `enc_out`"},
      {"no alphas", [&](ParaformerModels& m) { wrap(m.cifAlphas, platform::removingFeature("alphas")); },
       prefix + "CifAlphas produced no `alphas`"},
      {"no logits", [&](ParaformerModels& m) { wrap(m.decoder, platform::removingFeature("logits")); },
       prefix + "decoder produced no `logits`"},
      {"short alphas", [&](ParaformerModels& m) { wrap(m.cifAlphas, slice(4, 0)); },
       prefix + "CifAlphas produced 4 values, expected 9"},
      {"narrow enc_out", [&](ParaformerModels& m) {
         wrap(m.encoder, slice(1800, 256));
         // Nine fixed weights, one per frame, carry the run past the weight step whatever the
         // encoder gave, so that the check on `enc_out` is the one that reports.
         m.cifAlphas = fixedAlphas(9);
       },
       prefix + "encoder produced 256 values, expected 512"},
      {"short enc_out", [&](ParaformerModels& m) {
         wrap(m.encoder, slice(5, 512));
         m.cifAlphas = fixedAlphas(9);
       },
       prefix + "encoder produced 5 rows, expected 9"},
      {"short logits", [&](ParaformerModels& m) { wrap(m.decoder, slice(2, 64)); },
       prefix + "decoder produced 2 rows, expected 4"},
      {"enc_out of batch 0", [&](ParaformerModels& m) {
         wrap(m.encoder, platform::transformingArrays([](const MLMultiArray& a) -> std::shared_ptr<MLMultiArray> {
                if (a.shape().size() != 3) return nullptr;
                // Only the batch axis changes; the 128 in the expected message is the bucket that
                // nine frames take.
                return MLMultiArray::make({0, a.shape()[1], a.shape()[2]}, platform::MLMultiArrayDataType::float16);
              }));
         m.cifAlphas = fixedAlphas(9);
       },
       prefix + "encoder output `enc_out` [0, 128, 512] has a dimension of size 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one fault out of the next. Both entry points must fail with the
    // same description.
    ParaformerModels models = *models_;
    c.change(models);
    ParaformerManager manager(models);
    EXPECT_EQ(thrownDescription([&] { manager.transcribe(niHaoShiJie()); }), c.description);
    EXPECT_EQ(thrownDescription([&] { manager.transcribeWithTimestamps(niHaoShiJie()); }), c.description);
  }
}

TEST_F(ParaformerManagerTests, AFailedPredictionLeavesTheManagerUsable) {
  ParaformerModels models = *models_;
  auto decoder = std::make_shared<FaultInjectingModel>(models.decoder);
  decoder->failOnCall(1);
  models.decoder = decoder;
  ParaformerManager manager(models);
  // The runtime's own error type reaches the caller here, unlike the output checks above with
  // their "ASR processing failed" text. The retry is the wrapper's second call, which is not set
  // to fail.
  EXPECT_THROW(manager.transcribe(niHaoShiJie()), platform::MLModelError);
  EXPECT_EQ(manager.transcribe(niHaoShiJie()), "你好世界");
}

TEST_F(ParaformerManagerTests, TimestampsOfAWholeRecordingAreOrderedWithinTheAudio) {
  ParaformerManager manager(*models_);
  const std::vector<float> audio = niHaoShiJie();
  const auto segments = manager.transcribeWithTimestamps(audio);
  std::string text;
  double previousEnd = 0;
  const double duration = static_cast<double>(audio.size()) / 16000;
  for (const auto& segment : segments) {
    text += segment.text;
    EXPECT_GE(segment.startTime, 0);
    EXPECT_LE(segment.startTime, segment.endTime);
    EXPECT_LE(segment.endTime, duration + 1e-9);
    // A segment may start up to 0.05 s before the previous one ends; the 1e-9 only absorbs
    // rounding.
    EXPECT_GE(segment.startTime + 1e-9, previousEnd - 0.05);
    previousEnd = segment.endTime;
  }
  EXPECT_EQ(text, "你好世界");
  // The joined text alone would not show two tokens merged into one segment.
  EXPECT_EQ(segments.size(), 4u);
}

TEST_F(ParaformerManagerTests, ConcurrentCallersEachGetTheirSoloResult) {
  ParaformerManager manager(*models_);
  const auto first = niHaoShiJie();
  const auto second = oneFramePerToken({Ids::ok, Ids::go});
  std::vector<std::string> a, b;
  // Each thread appends to its own vector and reads its own audio, so the manager is what they
  // share, and the results are read after both joins. The inputs differ in length and text, so a
  // mix-up between the calls would show.
  std::thread one([&] {
    for (int i = 0; i < 3; ++i) a.push_back(manager.transcribe(first));
  });
  std::thread two([&] {
    for (int i = 0; i < 3; ++i) b.push_back(manager.transcribe(second));
  });
  one.join();
  two.join();
  EXPECT_EQ(a, std::vector<std::string>(3, "你好世界"));
  EXPECT_EQ(b, std::vector<std::string>(3, "ok go"));
}

}  // namespace
}  // namespace sonarelle
