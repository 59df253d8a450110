/*
 * Tests the model interface, mostly through a scripted double whose handler computes the outputs
 * and records the calls. Each prediction passes an input provider to the handler, gets a map of
 * named values back, and copies them into output backings where the caller supplied some. The
 * handler also sees a running call index, which the tests use to check order and to fail one
 * chosen call. Load and compile errors are checked on the real entry points with paths that do not
 * exist.
 */
#include "ModelRuntime/MLModel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ModelRuntime/MLArrayBatchProvider.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelAsset.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"

namespace {

using namespace platform;

// The values are given in row-major order, and there must be at least as many as the shape has
// elements, since they are indexed unchecked.
std::shared_ptr<MLMultiArray> floats(std::vector<int> shape, std::vector<double> values) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  for (int i = 0; i < array->count(); ++i) (*array)[i] = values[static_cast<std::size_t>(i)];
  return array;
}

// Gives null both for a name the provider lacks and for a value that is not an array.
std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& provider, const std::string& name) {
  auto value = provider.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

// A model that doubles its "x" input into "y".
std::shared_ptr<MLModelDouble> doubler() {
  auto model = std::make_shared<MLModelDouble>();
  model->setHandler([](const MLModelDouble::Call& call) {
    auto x = output(call.input, "x");
    // Allocates a fresh y on each call and captures nothing, so the handler keeps no state between
    // calls or threads.
    auto y = MLMultiArray::make(x->shape(), MLMultiArrayDataType::float32);
    for (int i = 0; i < x->count(); ++i) (*y)[i] = 2 * (*x)[i];
    return std::map<std::string, MLFeatureValue>{{"y", MLFeatureValue(y)}};
  });
  return model;
}

MLDictionaryFeatureProvider inputX(std::shared_ptr<MLMultiArray> x) {
  return MLDictionaryFeatureProvider({{"x", MLFeatureValue(std::move(x))}});
}

TEST(MLModelTests, MissingModelsAndPackagesAreIoErrors) {
  // Takes any callable and passes only if it throws an MLModelError of kind io whose text contains
  // the given words. Another exception type is not caught here and fails the test.
  const auto expectIo = [](auto call, const char* words) {
    try {
      call();
      ADD_FAILURE() << "loaded";
    } catch (const MLModelError& error) {
      EXPECT_EQ(error.kind(), MLModelError::Kind::io);
      EXPECT_NE(error.errorDescription().find(words), std::string::npos) << error.errorDescription();
    }
  };
  expectIo([] { MLModel::load("/tmp/none.mlmodelc"); }, "does not exist");
  expectIo([] { MLModel::compileModel("/tmp/none.mlpackage"); }, "Manifest.json: cannot be read");
  expectIo([] { MLModelAsset::make("/tmp/none.mlmodelc"); }, "does not exist");
}

TEST(MLModelTests, ConfigurationKeepsArbitraryComputeUnitsAndTheModelKeepsItsCopy) {
  MLModelConfiguration configuration;
  EXPECT_EQ(configuration.computeUnits, MLComputeUnits::all);
  EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
  EXPECT_FALSE(configuration.functionName.has_value());
  EXPECT_EQ(static_cast<int>(MLComputeUnits::cpuOnly), 0);
  EXPECT_EQ(static_cast<int>(MLComputeUnits::cpuAndGPU), 1);
  EXPECT_EQ(static_cast<int>(MLComputeUnits::all), 2);
  EXPECT_EQ(static_cast<int>(MLComputeUnits::cpuAndNeuralEngine), 3);

  // 7 is none of the four values checked above. It has to survive the copy into the model, and the
  // later change to cpuOnly must not reach that copy.
  configuration.computeUnits = static_cast<MLComputeUnits>(7);
  MLModelDouble model({}, configuration);
  configuration.computeUnits = MLComputeUnits::cpuOnly;
  EXPECT_EQ(static_cast<int>(model.configuration().computeUnits), 7);
}

TEST(MLModelTests, EveryPredictionFormReachesTheHandlerWithItsArguments) {
  auto model = std::make_shared<MLModelDouble>();
  struct Seen {
    bool stateful;
    bool asynchronous;
    int index;
  };
  std::vector<Seen> seen;
  model->setHandler([&](const MLModelDouble::Call& call) {
    seen.push_back({call.state != nullptr, call.asynchronous, call.index});
    return std::map<std::string, MLFeatureValue>{};
  });
  auto state = model->makeState();
  MLDictionaryFeatureProvider input({});
  // The calls go through the base class, so the test covers the path from the public prediction
  // methods to the double's handler.
  MLModel& base = *model;
  base.prediction(input);
  base.prediction(input, *state);
  base.predictionAsync(input);
  base.predictionAsync(input, *state, MLPredictionOptions());
  // A batch reaches the handler once for each entry, so these two entries plus the four calls
  // above make the six expected below.
  auto batch = base.predictions(MLArrayBatchProvider(std::vector<std::shared_ptr<MLFeatureProvider>>{
      std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{}),
      std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{})}));
  EXPECT_EQ(batch->count(), 2);

  ASSERT_EQ(seen.size(), 6u);
  // Pairs of stateful and asynchronous in call order; the last two rows are the batch entries,
  // which are neither.
  const bool expected[6][2] = {{false, false}, {true, false}, {false, true},
                               {true, true},   {false, false}, {false, false}};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].stateful, expected[i][0]);
    EXPECT_EQ(seen[i].asynchronous, expected[i][1]);
    EXPECT_EQ(seen[i].index, i);
  }
  EXPECT_EQ(model->predictionCount(), 6);
  EXPECT_EQ(model->stateCount(), 1);
}

TEST(MLModelTests, AScriptedFailurePassesThroughUnchanged) {
  // Derives from Error, not from MLModelError, so wrapping or translating it on the way out would
  // make the EXPECT_THROW below fail.
  struct ThirdCallError : Error {
    ThirdCallError() : Error("Test", 3) {}
  };
  auto model = std::make_shared<MLModelDouble>();
  model->setHandler([](const MLModelDouble::Call& call) {
    // The index starts at 0, so 2 is the third call. The fourth call succeeds because the index
    // moves on even when the handler throws.
    if (call.index == 2) throw ThirdCallError();
    return std::map<std::string, MLFeatureValue>{};
  });
  MLDictionaryFeatureProvider input({});
  model->prediction(input);
  model->prediction(input);
  EXPECT_THROW(model->prediction(input), ThirdCallError);
  EXPECT_NO_THROW(model->prediction(input));
  // A double that was given no handler refuses to predict.
  EXPECT_THROW(MLModelDouble().prediction(input), MLModelError);
}

TEST(MLModelTests, BackedOutputsAreWrittenIntoTheCallersArrays) {
  auto model = doubler();
  auto x = floats({2, 3}, {1, 2, 3, 4, 5, 6});

  // A padded backing receives the values in its own layout and is what the result returns.
  auto padded = makeStridedArray({2, 3}, MLMultiArrayDataType::float32, {16, 1});
  MLPredictionOptions options;
  options.outputBackings["y"] = padded;
  auto result = model->prediction(inputX(x), options);
  // Compares pointers: the result must return the caller's array itself, not an equal one.
  EXPECT_EQ(output(*result, "y"), padded);
  EXPECT_EQ(valuesOf(*padded), (std::vector<double>{2, 4, 6, 8, 10, 12}));
  // With a row stride of 16 the second row starts at float 16, which holds 2 * 4 = 8.
  EXPECT_EQ(static_cast<const float*>(padded->dataPointer())[16], 8.0f);

  // A backing may be the input itself.
  options.outputBackings["y"] = x;
  // The input still holds 1 to 6, as the first prediction wrote into the padded array. Doubling
  // happens in a separate y, so writing back over x cannot disturb values yet to be read.
  model->prediction(inputX(x), options);
  EXPECT_EQ(valuesOf(*x), (std::vector<double>{2, 4, 6, 8, 10, 12}));
}

TEST(MLModelTests, BackingsThatDoNotFitAreRefused) {
  auto model = doubler();
  auto x = floats({3}, {1, 2, 3});
  struct Case {
    const char* name;
    std::string output;
    std::shared_ptr<MLMultiArray> backing;
  };
  // Each backing differs in one respect from what fits, which is a float32 array of shape {3}
  // under the name "y".
  const Case cases[] = {
      {"other shape", "y", MLMultiArray::make({4}, MLMultiArrayDataType::float32)},
      {"other type", "y", MLMultiArray::make({3}, MLMultiArrayDataType::float16)},
      {"no such output", "z", MLMultiArray::make({3}, MLMultiArrayDataType::float32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MLPredictionOptions options;
    options.outputBackings[c.output] = c.backing;
    try {
      model->prediction(inputX(x), options);
      ADD_FAILURE() << "accepted";
    } catch (const MLModelError& error) {
      EXPECT_EQ(error.kind(), MLModelError::Kind::featureType);
    }
  }

  // With this switch on, even a fitting backing is refused, while a prediction without backings
  // still goes through.
  model->setRejectsOutputBackings(true);
  MLPredictionOptions options;
  options.outputBackings["y"] = MLMultiArray::make({3}, MLMultiArrayDataType::float32);
  EXPECT_THROW(model->prediction(inputX(x), options), MLModelError);
  EXPECT_NO_THROW(model->prediction(inputX(x)));
}

TEST(MLModelTests, OneModelServesConcurrentPredictions) {
  std::shared_ptr<MLModel> model = doubler();
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 100;
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCallsPerThread; ++call) {
        // The values identify thread and call, so results mixed up between threads would show:
        // thread 3, call 5 sends {3, 5, -1, 0.5} and expects {6, 10, -2, 1}.
        auto x = floats({4}, {double(t), double(call), -1, 0.5});
        auto result = model->prediction(inputX(x));
        const std::vector<double> expected = {2.0 * t, 2.0 * call, -2, 1};
        if (valuesOf(*output(*result, "y")) != expected) {
          std::lock_guard<std::mutex> lock(failuresMutex);
          failures.push_back("thread " + std::to_string(t) + " call " + std::to_string(call));
        }
      }
    });
  }
  // All threads must be joined before the failures are read below, since that happens without the
  // lock.
  for (auto& thread : threads) thread.join();
  // The message is evaluated only if the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // 8 * 100 = 800; a lost update of the shared counter would give less.
  EXPECT_EQ(static_cast<MLModelDouble&>(*model).predictionCount(), kThreads * kCallsPerThread);
}

}  // namespace
