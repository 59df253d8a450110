// PLDA features from the fixture's exact linear map: batching, order, the warm-up, checks and the
// cosine score.
#include <gtest/gtest.h>

#include <cmath>

#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Extraction/PLDATransform.h"
#include "ExtractionDoubles.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "Logging/LogCapture.h"
#include "OfflineFixtureModels.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {
namespace {

using platform::FaultInjectingModel;

using Kind = OfflineDiarizationError::Kind;

// The fixture models are written and loaded once for the suite, then shared through static
// pointers. Tests that count calls or inject failures wrap the shared rho model in their own
// FaultInjectingModel, so counts start at zero and a planned failure stays within one test.
class PLDATransformTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist first, because the models are written into it and loaded from it;
    // teardown deletes in the reverse order.
    folder_ = new platform::testing::TemporaryDirectory;
    models_ = new OfflineDiarizerModels(loadOfflineFixtureModels(writeOfflineModelsDirectory(folder_->path())));
  }
  static void TearDownTestSuite() {
    delete models_;
    delete folder_;
  }

  // Embedding i holds i + k / 256 at position k.
  static std::vector<std::vector<float>> embeddings(int count) {
    std::vector<std::vector<float>> list(static_cast<size_t>(count), std::vector<float>(256));
    for (int i = 0; i < count; ++i) {
      // Every value is exact in a float: i up to 32 and eight fractional bits fit easily in its
      // 24-bit significand. That is what lets the tests compare sums of two neighbours with
      // EXPECT_EQ instead of a tolerance.
      for (int k = 0; k < 256; ++k) list[static_cast<size_t>(i)][static_cast<size_t>(k)] = static_cast<float>(i) + k / 256.0f;
    }
    return list;
  }

  static inline platform::testing::TemporaryDirectory* folder_ = nullptr;
  static inline OfflineDiarizerModels* models_ = nullptr;
};

TEST_F(PLDATransformTests, BatchesOfAtMost32KeepTheInputOrder) {
  auto model = std::make_shared<FaultInjectingModel>(models_->pldaRhoModel);
  const PLDATransform transform(model, models_->pldaPsi);
  // 33 is the smallest count that overflows one batch of 32, leaving a second batch with a single
  // row.
  const std::vector<std::vector<float>> input = embeddings(33);
  const std::vector<std::vector<double>> rows = transform.transform(input);
  EXPECT_EQ(model->callCount(), 3);  // the warm-up, then 32 and 1 rows
  ASSERT_EQ(rows.size(), 33u);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 128u);
    for (size_t d = 0; d < 128; d += 31) {
      // Feature d is the sum of inputs 2d and 2d + 1. Row 1 at d = 31 gives (1 + 62/256) + (1 +
      // 63/256) = 2.48828125. Sums of different rows never overlap, so a swapped row would show.
      EXPECT_EQ(rows[i][d], static_cast<double>(input[i][2 * d] + input[i][2 * d + 1])) << i << " " << d;
    }
  }
  EXPECT_EQ(transform.phiParameters(), models_->pldaPsi);
  EXPECT_EQ(transform.transform(std::vector<std::vector<float>>{}).size(), 0u);
  // The count is still 3, so an empty batch returns before reaching the model.
  EXPECT_EQ(model->callCount(), 3);
}

TEST_F(PLDATransformTests, WrongLengthsFailBeforeAnyPrediction) {
  auto model = std::make_shared<FaultInjectingModel>(models_->pldaRhoModel);
  const PLDATransform transform(model, models_->pldaPsi);
  std::vector<std::vector<float>> input = embeddings(4);
  // Only the third of four embeddings is short, so the whole batch must be checked before its
  // valid rows are predicted.
  input[2].pop_back();
  try {
    transform.transform(input);
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), Kind::invalidConfiguration);
    EXPECT_EQ(error.message(), "Expected 256-dim embeddings, got 255");
  }
  try {
    transform.transform(std::vector<float>(3));
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.message(), "Expected 256-dim embedding, got 3");
  }
  // Zero calls means that not even the warm-up ran: construction does not trigger it, and the
  // length checks come before it.
  EXPECT_EQ(model->callCount(), 0);
}

TEST_F(PLDATransformTests, AFailingWarmupIsLoggedAndTheRowsStillCome) {
  auto model = std::make_shared<FaultInjectingModel>(models_->pldaRhoModel);
  // The first call is the warm-up, so the prediction that carries the row is the second call and
  // succeeds.
  model->failOnCall(1);
  const PLDATransform transform(model, models_->pldaPsi);
  platform::LogCapture capture;
  const std::vector<double> row = transform.transform(embeddings(1).front());
  EXPECT_EQ(row.size(), 128u);
  // Feature 1 adds positions 2 and 3 of embedding 0, which is 5/256 = 0.01953125.
  EXPECT_EQ(row[1], static_cast<double>(2 / 256.0f + 3 / 256.0f));
  bool logged = false;
  for (const platform::LogRecord& record : capture.records()) {
    // Only the prefix is compared, because the text of the injected error follows it.
    logged |= record.category == "OfflinePLDA" && record.message.starts_with("PLDA warmup skipped due to error: ");
  }
  EXPECT_TRUE(logged);
}

TEST_F(PLDATransformTests, AModelWithoutRhoFails) {
  auto model = std::make_shared<platform::MLModelDouble>(ScriptedEmbeddingStack::pldaDescription());
  // The prediction itself succeeds but returns its array under another name, so the failure comes
  // from looking up the output.
  model->setHandler([](const platform::MLModelDouble::Call&) -> std::map<std::string, platform::MLFeatureValue> {
    return {{"features", platform::MLFeatureValue(floatArray({1, 128}, {}))}};
  });
  try {
    PLDATransform(model, {}).transform(embeddings(2));
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), Kind::processingFailed);
    EXPECT_EQ(error.message(), "PldaRho model did not produce rho output");
  }
}

TEST_F(PLDATransformTests, ScoreIsTheCosineOfTwoFeatureVectors) {
  const PLDATransform transform(models_->pldaRhoModel, models_->pldaPsi);
  std::vector<double> a(128), b(128, 0.0);
  for (size_t i = 0; i < a.size(); ++i) a[i] = std::sin(static_cast<double>(i));
  std::vector<double> opposite = a;
  for (double& value : opposite) value = -value;
  EXPECT_NEAR(transform.score(a, a), 1.0, 1e-12);
  EXPECT_NEAR(transform.score(a, opposite), -1.0, 1e-12);
  // The norm of b is zero, where a plain cosine would be 0/0; the score is defined as exactly 0
  // instead.
  EXPECT_EQ(transform.score(a, b), 0.0);
  // These two vectors are identical and would have cosine 1, but 127 is not the feature length of
  // 128, so the score is 0.
  EXPECT_EQ(transform.score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
  EXPECT_EQ(transform.score(a, std::vector<double>(129, 1.0)), 0.0);
}

}  // namespace
}  // namespace sonarelle::testing
