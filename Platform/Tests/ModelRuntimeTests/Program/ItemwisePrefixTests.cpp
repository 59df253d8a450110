// The item-wise prefix of a function: which leading operations it takes, and running it in slices
// of the batch gives each entry what it gets alone while holding one slice's intermediates.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ModelRuntime/Program/Executor.h"
#include "ModelRuntime/Program/ItemwisePrefix.h"
#include "ModelRuntime/Program/ProgramCompiler.h"
#include "ModelRuntime/Program/ProgramParser.h"
#include "ModelRuntime/Program/ThreadPool.h"
#include "ModelRuntime/Program/WorkingMemory.h"
#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using Arg = ModelFunctionBuilder::Argument;
using testing::compiled;
using testing::randomTensor;

BuilderInputOptions batchOfUpTo(int64_t most, const Shape& rest) {
  BuilderInputOptions options;
  options.ranges.push_back({1, most});
  for (int64_t d : rest) options.ranges.push_back({d, d});
  return options;
}

BuilderValue transposed(ModelFunctionBuilder& f, BuilderValue x) {
  return f.op("transpose", {{"x", x}, {"perm", f.ints({2, 0, 1})}});
}

// The name of the operation that produces `value`, or "" for none.
std::string producerOf(const FunctionGraph& g, int value) {
  for (const GraphOperation& op : g.operations) {
    for (int v : op.outputs) {
      if (v == value) return op.name;
    }
  }
  return "";
}

// The longest run, and the operation producing the one value read after it.
TEST(ItemwisePrefixTests, TakesTheLeadingEntryWiseRunUpToTheOneValueReadAfterIt) {
  struct Case {
    const char* name;
    std::function<std::vector<BuilderValue>(ModelFunctionBuilder&)> body;
    int end;
    const char* result;
  };
  const Tensor weight = randomTensor({4, 2, 3}, 1), scale = randomTensor({4, 1}, 2), perEntry = randomTensor({2, 2, 1}, 3);
  auto input = [](ModelFunctionBuilder& f) { return f.input("x", DataType::fp32, {2, 2, 16}); };
  auto conv = [&](ModelFunctionBuilder& f, BuilderValue x, BuilderValue w) {
    return f.op("conv", {{"x", x}, {"weight", w}, {"pad_type", f.text("same")}}, "conv");
  };
  const Case cases[] = {
      {"conv, pool and a scale, then a transpose",
       [&](ModelFunctionBuilder& f) {
         auto c = conv(f, input(f), f.constant(weight));
         auto p = f.op("max_pool", {{"x", c}, {"kernel_sizes", f.ints({2})}, {"strides", f.ints({2})}, {"pad_type", f.text("valid")}});
         auto s = f.op("mul", {{"x", p}, {"y", f.constant(scale)}}, "scaled");
         return std::vector<BuilderValue>{transposed(f, s)};
       },
       3, "scaled"},
      {"two branches joined by an add",
       [&](ModelFunctionBuilder& f) {
         auto x = input(f);
         auto a = f.op("abs", {{"x", x}}), b = f.op("square", {{"x", x}});
         return std::vector<BuilderValue>{transposed(f, f.op("add", {{"x", a}, {"y", b}}, "joined"))};
       },
       3, "joined"},
      {"an early value read after the run ends it there",
       [&](ModelFunctionBuilder& f) {
         auto a = f.op("relu", {{"x", input(f)}}, "early");
         auto b = f.op("abs", {{"x", a}});
         return std::vector<BuilderValue>{transposed(f, b), f.op("reshape", {{"x", a}, {"shape", f.ints({64})}})};
       },
       1, "early"},
      {"a value returned is read after",
       [&](ModelFunctionBuilder& f) {
         auto a = f.op("relu", {{"x", input(f)}}, "early");
         return std::vector<BuilderValue>{a, transposed(f, f.op("abs", {{"x", a}}))};
       },
       1, "early"},
      {"a constant with entries of its own stops it",
       [&](ModelFunctionBuilder& f) {
         auto a = f.op("relu", {{"x", input(f)}}, "early");
         return std::vector<BuilderValue>{transposed(f, f.op("add", {{"x", a}, {"y", f.constant(perEntry)}}))};
       },
       1, "early"},
      {"a computed weight stops it",
       [&](ModelFunctionBuilder& f) {
         return std::vector<BuilderValue>{transposed(f, conv(f, input(f), f.input("w", DataType::fp32, {4, 2, 3})))};
       },
       0, ""},
      {"a two-dimensional stack",
       [&](ModelFunctionBuilder& f) {
         auto a = f.op("relu", {{"x", f.input("x", DataType::fp32, {2, 2, 4, 4})}});
         return std::vector<BuilderValue>{f.op("transpose", {{"x", a}, {"perm", f.ints({3, 2, 1, 0})}})};
       },
       0, ""},
      {"a first operation that moves the batch axis",
       [&](ModelFunctionBuilder& f) { return std::vector<BuilderValue>{f.op("relu", {{"x", transposed(f, input(f))}})}; },
       0, ""},
  };
  ThreadPool pool(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FunctionGraph graph = compiled(c.body, pool);
    const ItemwisePrefix& prefix = graph.itemwisePrefix;
    EXPECT_EQ(prefix.end, c.end);
    if (prefix.end > 0) {
      EXPECT_EQ(producerOf(graph, prefix.result), c.result);
    }
  }
}

// x [n, 1, 65536] → conv to 32 channels (8 MB an entry) with abs → max_pool 8 → instance_norm
// with leaky relu → mul by a per-channel constant → transpose. An entry's largest step takes
// about 8.6 MB, so seven entries run in slices of 3, 3 and 1 on one thread, and three side by
// side, each in a block of the prediction's, on four.
TEST(ItemwisePrefixTests, SlicesGiveEachEntryWhatItGetsAloneAndHoldOneSliceAtATime) {
  const int64_t T = 65536, C = 32, batch = 7;
  const Tensor weight = randomTensor({C, 1, 3}, 11), bias = randomTensor({C}, 12), gamma = randomTensor({C}, 13, 0.5f, 1.5f);
  const Tensor beta = randomTensor({C}, 14), scale = randomTensor({C, 1}, 15);
  const Tensor x = randomTensor({batch, 1, T}, 16);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadPool pool(threads);
    const FunctionGraph graph = compiled(
        [&](ModelFunctionBuilder& f) {
          auto v = f.input("x", DataType::fp32, {1, 1, T}, batchOfUpTo(8, {1, T}));
          v = f.op("abs", {{"x", f.op("conv", {{"x", v}, {"weight", f.constant(weight)}, {"bias", f.constant(bias)},
                                               {"pad_type", f.text("same")}})}});
          v = f.op("max_pool", {{"x", v}, {"kernel_sizes", f.ints({8})}, {"strides", f.ints({8})}, {"pad_type", f.text("valid")}});
          v = f.op("instance_norm", {{"x", v}, {"gamma", f.constant(gamma)}, {"beta", f.constant(beta)}, {"epsilon", f.scalar(1e-5f)}});
          v = f.op("leaky_relu", {{"x", v}, {"alpha", f.scalar(0.1f)}});
          return std::vector<BuilderValue>{transposed(f, f.op("mul", {{"x", v}, {"y", f.constant(scale)}}))};
        },
        pool);
    ASSERT_GT(graph.itemwisePrefix.end, 0);
    EXPECT_EQ(ItemwisePrefix::itemsPerSlice(batch, graph.itemwisePrefix.entryBytes(graph, x, pool)), 3);

    auto memory = std::make_shared<WorkingMemory>();
    WorkingMemory::Scope scope(memory);
    auto run = [&](const Tensor& input) {
      std::shared_ptr<WorkingMemory> prediction = memory->forPrediction(shapeText(input.shape()));
      WorkingMemory::Scope inside(prediction);
      Tensor y = Executor::run(graph, {input}, pool).at(0).clone();
      prediction->finishPrediction();
      return y;
    };
    const Tensor y = run(x);
    for (int k = 0; k < 3; ++k) run(x);  // now in the arena laid out from the earlier runs
    // A slice's (or the entries' blocks') conv outputs and the gathered result, never the whole
    // batch's conv output; no more blocks than the size classes held at the start.
    const std::size_t wholeConvBytes = static_cast<std::size_t>(batch * C * T * 4);
    EXPECT_LT(memory->arenaBytesKept(), wholeConvBytes);
    EXPECT_LT(memory->bytesKept(), wholeConvBytes / 4);

    const int64_t frames = T / 8;
    ASSERT_EQ(y.shape(), (Shape{frames, batch, C}));
    const Tensor again = run(x);
    for (int64_t n = 0; n < batch; ++n) {
      SCOPED_TRACE("entry " + std::to_string(n));
      const Tensor alone = run(Tensor::view(DataType::fp32, {1, 1, T}, {T, T, 1}, const_cast<float*>(x.f32()) + n * T, x.owner()));
      int64_t differing = 0;
      for (int64_t t = 0; t < frames; ++t) {
        for (int64_t c = 0; c < C; ++c) {
          const float expected = alone.f32()[t * C + c];
          differing += y.f32()[(t * batch + n) * C + c] != expected;
          differing += again.f32()[(t * batch + n) * C + c] != expected;
        }
      }
      EXPECT_EQ(differing, 0);
    }
  }
}

}  // namespace
}  // namespace platform::mil
