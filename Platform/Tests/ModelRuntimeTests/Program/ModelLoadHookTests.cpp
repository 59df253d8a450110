// The load hook and the fault-injecting wrapper of the runtime's test support, on real models
// loaded from builder-written directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "ProgramTestSupport.h"

namespace platform {
namespace {

using mil::DataType;
using mil::ModelBuilder;
using mil::testing::ScratchDirectory;

// y = x + total, and total += x: a stateful model whose state shows whether a wrapper kept it.
std::filesystem::path writeCounter(const ScratchDirectory& dir) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto total = f.state("total", DataType::fp16, {1, 2});
  auto x = f.input("x", DataType::fp16, {1, 2});
  // The sum uses the value read before the write, then feeds the state, y and the square. With x =
  // 1 and a state that starts at zero, successive calls give y = 1, 2, 3 and square = 1, 4, 9.
  auto next = f.op("add", {{"x", f.op("read_state", {{"input", total}})}, {"y", x}});
  f.operation("write_state", {{"input", total}, {"data", next}});
  f.output(next, "y");
  f.output(f.op("mul", {{"x", next}, {"y", next}}), "square");
  return builder.write(dir.file("Counter.mlmodelc"));
}

MLDictionaryFeatureProvider ones() {
  auto x = MLMultiArray::make({1, 2}, MLMultiArrayDataType::float16);
  (*x)[0] = 1.0;
  (*x)[1] = 1.0;
  return MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}});
}

double firstY(const MLFeatureProvider& output) {
  return (*output.featureValue("y")->multiArrayValue())[0];
}

TEST(ModelLoadHookTests, EveryLoadedModelPassesThroughTheInnermostHookUntilItEnds) {
  ScratchDirectory dir;
  const std::filesystem::path path = writeCounter(dir);
  std::vector<std::filesystem::path> seen;
  {
    // This hook passes the model through unchanged and records the path, so the length of seen
    // tells how often it ran.
    ScopedModelLoadHook outer([&](std::shared_ptr<MLModel> model, const std::filesystem::path& url) {
      seen.push_back(url);
      return model;
    });
    std::shared_ptr<FaultInjectingModel> injected;
    {
      // The inner hook swaps in a wrapper and keeps a second reference to it, so the test can
      // compare it with what load returns and read its call count.
      ScopedModelLoadHook inner([&](std::shared_ptr<MLModel> model, const std::filesystem::path&) {
        injected = std::make_shared<FaultInjectingModel>(model);
        injected->failOnCall(2);
        return injected;
      });
      std::shared_ptr<MLModel> model = MLModel::load(path);
      EXPECT_EQ(model, injected);
      // The wrapper hands out the inner model's states, so the stream carries on across calls.
      std::shared_ptr<MLState> state = model->makeState();
      // The three calls give 1, an error and 2. A last value of 3 would mean that the failing call
      // had still added x to the state. The call count of 3 includes the failing call.
      EXPECT_EQ(firstY(*model->prediction(ones(), *state)), 1.0);
      EXPECT_THROW(model->prediction(ones(), *state), MLModelError);
      EXPECT_EQ(firstY(*model->prediction(ones(), *state)), 2.0);
      EXPECT_EQ(injected->callCount(), 3);
    }
    EXPECT_TRUE(seen.empty());
    // The inner hook has gone out of scope, so this load reaches the outer one and seen gets its
    // first entry.
    std::shared_ptr<MLModel> plain = MLModel::load(path);
    EXPECT_EQ(std::dynamic_pointer_cast<FaultInjectingModel>(plain), nullptr);
    EXPECT_EQ(seen, std::vector<std::filesystem::path>{path});
  }
  MLModel::load(path);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ModelLoadHookTests, TransformsRewriteOrRemoveOutputs) {
  ScratchDirectory dir;
  auto model = std::make_shared<FaultInjectingModel>(MLModel::load(writeCounter(dir)));
  std::shared_ptr<MLState> state = model->makeState();
  // Dropping square does not keep the model from running, so total still moves from 0 to 1 here.
  model->setOutputTransform(removingFeature("square"));
  std::shared_ptr<MLFeatureProvider> output = model->prediction(ones(), *state);
  EXPECT_FALSE(output->featureValue("square").has_value());
  EXPECT_EQ(firstY(*output), 1.0);
  // Setting a transform replaces the one before, so square is back. Total is now 2, so y = 2
  // doubles to 4 and square = 4 doubles to 8.
  model->setOutputTransform(transformingArrays([](const MLMultiArray& array) {
    auto doubled = MLMultiArray::make(array.shape(), MLMultiArrayDataType::float32);
    for (int i = 0; i < array.count(); ++i) (*doubled)[i] = 2 * array[i];
    return doubled;
  }));
  output = model->prediction(ones(), *state);
  EXPECT_EQ(firstY(*output), 4.0);
  EXPECT_EQ((*output->featureValue("square")->multiArrayValue())[0], 8.0);
}

}  // namespace
}  // namespace platform
