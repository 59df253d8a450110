/*
 * Exercises tensors, model bundles and the model cache without a real Core AI runtime. A scripted
 * bundle stands behind a path while its Installation object lives, and it supplies the function
 * bodies, injected failures and pauses that the test then observes through the model. The cache is
 * replaced in the same scoped way. Order matters in the bundle test, because failures and holds
 * are assigned to runs by number before the runs start.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ModelRuntime/CoreAI/AIModel.h"
#include "ModelRuntime/CoreAI/AIModelCache.h"
#include "ModelRuntime/CoreAI/CoreAIError.h"
#include "ModelRuntime/CoreAI/NDArray.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/ModelNotSupportedError.h"
#include "ModelRuntimeTestSupport/ScriptedCoreAIBundle.h"

namespace platform {
namespace {

using testing::ScriptedCoreAIBundle;

TEST(CoreAITests, DescriptorsResolveOnlyTheirDynamicDimensions) {
  const NDArrayDescriptor descriptor(NDArrayScalarType::float16, {1, -1, 4});
  EXPECT_TRUE(descriptor.hasDynamicDimensions());
  const NDArrayDescriptor resolved = descriptor.resolvingDynamicDimensions({1, 7, 4});
  EXPECT_EQ(resolved.shape(), (std::vector<std::int64_t>{1, 7, 4}));
  EXPECT_FALSE(resolved.hasDynamicDimensions());
  // In turn: too few dimensions, a fixed 4 changed to 5, a negative size for the dynamic
  // dimension, and too many dimensions.
  for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{1, 7}, {1, 7, 5}, {1, -2, 4}, {2, 7, 4, 1}}) {
    EXPECT_THROW(descriptor.resolvingDynamicDimensions(shape), CoreAIError);
  }
  // An array needs a known element count, so a descriptor that still has a dynamic dimension
  // cannot be allocated.
  EXPECT_THROW(NDArray{descriptor}, CoreAIError);

  NDArray array(resolved);
  EXPECT_EQ(array.count(), 28u);
  const NDArray::MutableRawView view = array.mutableRawView();
  // Strides count elements, not bytes, with the last dimension contiguous: 1, then 4, then 7 * 4 =
  // 28. The 28 elements of 2 bytes make 56 bytes.
  EXPECT_EQ(view.strides, (std::vector<std::int64_t>{28, 4, 1}));
  EXPECT_EQ(view.byteCount, 56u);
  for (std::uint16_t value : array.float16Values()) EXPECT_EQ(value, 0);
  EXPECT_THROW(array.int32Values(), CoreAIError);
  // Moving keeps the elements where they are.
  const std::uint16_t* elements = array.float16Values().data();
  NDArray moved = std::move(array);
  EXPECT_EQ(moved.float16Values().data(), elements);
}

TEST(CoreAITests, BundlesLoadOnlyWhereAScriptedOneIsInstalled) {
  const std::filesystem::path path = "/bundles/x.aimodel";
  try {
    AIModel::load(path, SpecializationOptions(ComputeUnitKind::gpu));
    ADD_FAILURE() << "loaded";
  } catch (const ModelNotSupportedError& error) {
    EXPECT_EQ(error.errorDescription(), "Core AI is not available on this platform");
  }

  FunctionDescriptor descriptor;
  // The inputs are added as b, then a, so the later check shows that names keep insertion order
  // and are not sorted.
  descriptor.addInput("b", {NDArrayDescriptor(NDArrayScalarType::int32, {1})});
  descriptor.addInput("a", {});
  descriptor.addState("s", {NDArrayDescriptor(NDArrayScalarType::float32, {2})});
  auto bundle = std::make_shared<ScriptedCoreAIBundle>(std::vector<ScriptedCoreAIBundle::Function>{
      {"f", descriptor, [](ScriptedCoreAIBundle::Run& run) { run.states.at("s")->float32Values()[1] += 1; }},
      {"g", descriptor, nullptr}});
  // A missing function is still listed by functionNames, but loading it gives null.
  bundle->setMissingFunctions({"g"});
  {
    ScriptedCoreAIBundle::Installation installed(path, bundle);
    // The trailing slash must still find the bundle installed under the path without one.
    auto model = AIModel::load("/bundles/x.aimodel/", SpecializationOptions());
    EXPECT_EQ(model->functionNames(), (std::vector<std::string>{"f", "g"}));
    EXPECT_EQ(model->functionDescriptor("f")->inputNames(), (std::vector<std::string>{"b", "a"}));
    EXPECT_FALSE(model->functionDescriptor("f")->inputDescriptor("a")->ndArray);
    EXPECT_EQ(model->functionDescriptor("f")->stateNames(), std::set<std::string>{"s"});
    EXPECT_FALSE(model->functionDescriptor("h"));
    EXPECT_FALSE(model->loadFunction("g"));

    NDArray input(NDArrayDescriptor(NDArrayScalarType::int32, {1, 3}));
    NDArray state(NDArrayDescriptor(NDArrayScalarType::float32, {2}));
    // The views hold pointers, so each run changes state itself and the effect carries over to the
    // next run.
    InferenceFunction::MutableViews states = {{"s", &state}}, outputs;
    auto f = model->loadFunction("f");
    bundle->failRun(2);
    bundle->holdRun(3);
    f->run({{"b", &input}}, states, outputs);
    EXPECT_THROW(f->run({{"b", &input}}, states, outputs), MLModelError);
    // Run 3 blocks inside the bundle, so it needs its own thread; otherwise release would never be
    // reached.
    std::thread held([&] { f->run({{"b", &input}}, states, outputs); });
    bundle->waitUntilHeld();
    // Still 1 from the first run: the second failed without executing the body, and the third is
    // held before it.
    EXPECT_EQ(state.float32Values()[1], 1.0f);
    bundle->release();
    // Joining first guarantees that the held run has finished writing state before it is read
    // again.
    held.join();
    EXPECT_EQ(state.float32Values()[1], 2.0f);
    EXPECT_EQ(bundle->runCount(), 3);
    EXPECT_EQ(bundle->runLog().front(), (ScriptedCoreAIBundle::RunRecord{"f", 3, 0}));
    // Loads are logged in call order, including the attempt on g that gave null.
    EXPECT_EQ(bundle->functionLoads(), (std::vector<std::pair<int, std::string>>{{1, "g"}, {1, "f"}}));
  }
  // The installation ended with the block above, so the same path is unsupported again.
  EXPECT_THROW(AIModel::load(path, SpecializationOptions()), ModelNotSupportedError);
}

TEST(CoreAITests, TheDefaultCacheHasNothingToDeleteUnlessATestReplacesIt) {
  EXPECT_NO_THROW(AIModelCache::defaultCache()->deleteEntries("/bundles/x.aimodel"));
  auto recording = std::make_shared<testing::RecordingAIModelCache>(2);
  {
    AIModelCache::ScopedDefault scoped(recording);
    AIModelCache::defaultCache()->deleteEntries("/a");
    // The argument 2 makes the second deletion throw, yet its path is still recorded, as the list
    // below shows.
    EXPECT_THROW(AIModelCache::defaultCache()->deleteEntries("/b"), MLModelError);
  }
  EXPECT_EQ(recording->deleted(), (std::vector<std::filesystem::path>{"/a", "/b"}));
  EXPECT_NE(AIModelCache::defaultCache(), recording);
}

}  // namespace
}  // namespace platform
