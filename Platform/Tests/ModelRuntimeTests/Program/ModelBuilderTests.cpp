// Model directories written by the builder, loaded back: descriptions, several functions, states,
// flexible shapes, optional inputs and concurrent predictions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ModelRuntime/Program/BlobFile.h"
#include "ModelRuntime/Program/CoreMLDataFile.h"
#include "ModelRuntime/Program/ModelMetadata.h"
#include "ModelRuntime/Program/ProgramError.h"
#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using testing::closeTensors;
using testing::filled;
using testing::randomTensor;
using testing::predict;
using testing::ScratchDirectory;

// Writes one model directory, then reads its interface back through the JSON file, the binary file
// and a full load. Each route must return the same flexible input.
TEST(ModelBuilderTests, WritesADirectoryWhoseDescriptionRoundTrips) {
  ScratchDirectory dir;
  ModelBuilder builder;
  builder.setUserDefined("sample_rate", "16000");
  builder.setDescription("Scores two tones", "Tests", "MIT", "1.2");
  auto& f = builder.function();
  BuilderInputOptions flexible;
  // One lowest and highest size per dimension. Only the middle one varies, from 1 to 8; the shape
  // {1, 4, 80} passed to input() must lie inside these ranges and comes back as the input's plain
  // shape.
  flexible.ranges = {{1, 1}, {1, 8}, {80, 80}};
  auto x = f.input("features", DataType::fp32, {1, 4, 80}, flexible);
  // The weight is laid out as {outputs, inputs}, so 80 features per row become 2 scores and the
  // result has shape [1, n, 2].
  auto w = f.constant(randomTensor({2, 80}, 70), "w");
  f.output(f.op("linear", {{"x", x}, {"weight", w}}), "logits");
  const std::string path = builder.write(dir.file("Tones.mlmodelc"));
  for (const char* file : {"model.mil", "weights/weight.bin", "metadata.json", "coremldata.bin"}) {
    EXPECT_TRUE(std::filesystem::exists(path + "/" + file)) << file;
  }
  std::ifstream mil(path + "/model.mil");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(mil)), std::istreambuf_iterator<char>());
  // A dimension that can vary is printed as ? in the program text, while fixed ones keep their
  // numbers.
  EXPECT_NE(text.find("func main<ios18>(tensor<fp32, [1, ?, 80]> features)"), std::string::npos) << text;
  EXPECT_NE(text.find("BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64))"), std::string::npos);

  // Both readers produce a ModelSchema, so one set of checks covers the two formats and shows that
  // they agree.
  for (const ModelSchema& schema : {ModelMetadata::read(path + "/metadata.json"), CoreMLDataFile::read(path + "/coremldata.bin")}) {
    EXPECT_EQ(schema.userDefined.at("sample_rate"), "16000");
    EXPECT_EQ(schema.author, "Tests");
    const FunctionSchema* main = schema.function("main");
    // ASSERT rather than EXPECT, because the lines below dereference this pointer; the size checks
    // guard the [0] accesses in the same way.
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->inputs.size(), 1u);
    EXPECT_EQ(main->inputs[0].name, "features");
    EXPECT_EQ(main->inputs[0].shape, (Shape{1, 4, 80}));
    EXPECT_EQ(main->inputs[0].ranges, flexible.ranges);
    ASSERT_EQ(main->outputs.size(), 1u);
    EXPECT_EQ(main->outputs[0].name, "logits");
    // The output length follows the flexible input, so the description records it as 0 instead of
    // a fixed size.
    EXPECT_EQ(main->outputs[0].shape, (Shape{1, 0, 2}));
  }
  // Loads without metadata.json too, from coremldata.bin.
  std::filesystem::remove(path + "/metadata.json");
  auto program = LoadedProgram::load(path, {});
  EXPECT_EQ(program->function().inputs[0].ranges, flexible.ranges);
}

TEST(ModelBuilderTests, FlexibleInputsAreCheckedAndShapedPerPrediction) {
  ScratchDirectory dir;
  ModelBuilder builder;
  auto& f = builder.function();
  BuilderInputOptions enumerated;
  // The default shape {1, 3} is itself one of the listed shapes.
  enumerated.enumeratedShapes = {{1, 3}, {1, 5}};
  auto x = f.input("x", DataType::fp32, {1, 3}, enumerated);
  // Doubles x and reports its length through `shape`, which is only known per prediction.
  auto shape = f.op("shape", {{"x", x}});
  // The shape op yields integers; the cast makes this output fp32, so the length is compared as a
  // float below.
  auto len = f.op("cast", {{"x", shape}, {"dtype", f.text("fp32")}});
  f.output(f.op("mul", {{"x", x}, {"y", f.scalar(2.0f)}}), "doubled");
  f.output(len, "shape");
  auto program = LoadedProgram::load(builder.write(dir.file("Flex.mlmodelc")), {});
  // The same loaded program serves both lengths without being reloaded.
  for (int64_t n : {3, 5}) {
    auto out = predict(*program, {{"x", filled(DataType::fp32, {1, n}, [](int64_t i) { return i; })}});
    EXPECT_EQ(out.at("doubled").shape(), (Shape{1, n}));
    // The last element of the input is n - 1, so for n = 5 the output there is 2 * 4 = 8.
    EXPECT_EQ(out.at("doubled").f32()[n - 1], 2.0f * (n - 1));
    EXPECT_EQ(out.at("shape").f32()[1], static_cast<float>(n));
  }
  try {
    // Length 4 lies between the two listed lengths but is not listed, so this shows that an
    // enumeration is not treated as a range.
    predict(*program, {{"x", Tensor::zeros(DataType::fp32, {1, 4})}});
    ADD_FAILURE() << "accepted a shape outside the enumeration";
  } catch (const PredictionError& e) {
    EXPECT_EQ(e.kind(), PredictionError::Kind::badInput);
    EXPECT_NE(e.errorDescription().find("'x'"), std::string::npos);
  }
}

TEST(ModelBuilderTests, MissingInputsFailExtraInputsAreIgnoredOptionalInputsTakeTheirDefault) {
  ScratchDirectory dir;
  ModelBuilder builder;
  auto& f = builder.function();
  auto a = f.input("a", DataType::fp32, {2});
  BuilderInputOptions optional;
  optional.optional = true;
  optional.defaultValue = 0.5;
  auto b = f.input("b", DataType::fp32, {2}, optional);
  f.output(f.op("add", {{"x", a}, {"y", b}}), "sum");
  auto program = LoadedProgram::load(builder.write(dir.file("Opt.mlmodelc")), {});
  Tensor two = filled(DataType::fp32, {2}, [](int64_t) { return 1; });
  // b is left out, so each element is 1 + 0.5 = 1.5. The name "unrelated" matches no input and
  // must not cause an error.
  auto out = predict(*program, {{"a", two}, {"unrelated", two}});
  EXPECT_EQ(out.at("sum").f32()[1], 1.5f);
  try {
    // The reverse case: b is given, but a has no default, so the prediction must fail and name a.
    predict(*program, {{"b", two}});
    ADD_FAILURE() << "ran without a required input";
  } catch (const PredictionError& e) {
    EXPECT_EQ(e.kind(), PredictionError::Kind::missingInput);
    EXPECT_NE(e.errorDescription().find("'a'"), std::string::npos);
  }
}

// A stateful program with two functions: "step" adds x to the running sum in the state and
// returns it; "peek" reads the same state scaled by a weight both functions share.
ModelBuilder accumulator(const Tensor& weights) {
  ModelBuilder builder;
  for (const char* name : {"step", "peek"}) {
    auto& f = builder.function(name);
    // Both functions declare the state with the same name, type and shape, which lets one state
    // object serve either of them.
    auto total = f.state("total", DataType::fp16, {1, 12});
    auto x = f.input("x", DataType::fp16, {1, 12});
    auto current = f.op("read_state", {{"input", total}});
    // The weights arrive as fp32 and are stored as fp16, so 12 values take 24 bytes. Both
    // functions pass identical contents.
    auto w = f.constant(weights, "w", DataType::fp16);
    if (std::string(name) == "step") {
      auto next = f.op("add", {{"x", current}, {"y", x}});
      // The write produces no value to use, so the output below is computed from next, the total
      // that already includes x.
      f.operation("write_state", {{"input", total}, {"data", next}});
      f.output(f.op("mul", {{"x", next}, {"y", w}}), "y");
    } else {
      // coreml_update_state writes and returns the value: peek leaves the state unchanged.
      auto same = f.op("coreml_update_state", {{"state", total}, {"value", current}});
      // x is added only to the returned value, not to the stored total, so y = (total + x) * w.
      f.output(f.op("mul", {{"x", f.op("add", {{"x", same}, {"y", x}})}, {"y", w}}), "y");
    }
  }
  // Selects the function that a load gets when its options name none.
  builder.setDefaultFunction("step");
  return builder;
}

TEST(ModelBuilderTests, StatePersistsAcrossPredictionsAndIsSharedByFunctions) {
  ScratchDirectory dir;
  // Element 3, the one checked throughout, has weight 4.
  Tensor weights = filled(DataType::fp32, {1, 12}, [](int64_t i) { return i + 1; });
  const std::string path = accumulator(weights).write(dir.file("Acc.mlmodelc"));
  // Both functions' weights are one blob: header, one record, 24 bytes padded to 64.
  EXPECT_EQ(std::filesystem::file_size(path + "/weights/weight.bin"), 64u + 64u + 64u);
  auto step = LoadedProgram::load(path, {});
  auto peek = LoadedProgram::load(path, {"peek", 1});
  EXPECT_EQ(step->function().name, "step");
  EXPECT_EQ(step->functionNames(), (std::vector<std::string>{"step", "peek"}));
  // Created through step but also passed to peek below. The test keeps ownership and hands predict
  // a plain pointer.
  auto state = step->makeState();
  // Element 3 is 1.5. Multiples of one half this small are exact in fp16, so the results can be
  // compared with EXPECT_EQ.
  Tensor x = filled(DataType::fp16, {1, 12}, [](int64_t i) { return 0.5 * i; });
  // The result is dropped because only the effect on the state matters: total[3] becomes 1.5.
  predict(*step, {{"x", x}}, state.get());
  auto second = predict(*step, {{"x", x}}, state.get());
  // The second step raises total[3] to 3, and 3 * 4 = 12.
  EXPECT_EQ(second.at("y").f32()[3], 2 * 1.5f * 4);
  // With x at zero, peek returns the stored total times the weight, again 12.
  auto peeked = predict(*peek, {{"x", Tensor::zeros(DataType::fp16, {1, 12})}}, state.get());
  EXPECT_EQ(peeked.at("y").f32()[3], 2 * 1.5f * 4);
  // The total is still 3 after the first peek, so this gives (3 + 1.5) * 4 = 18.
  EXPECT_EQ(predict(*peek, {{"x", x}}, state.get()).at("y").f32()[3], 3 * 1.5f * 4);
  // A fresh state starts at zero.
  auto fresh = step->makeState();
  EXPECT_EQ(predict(*step, {{"x", x}}, fresh.get()).at("y").f32()[3], 1.5f * 4);
  try {
    predict(*step, {{"x", x}}, nullptr);
    ADD_FAILURE() << "ran a stateful function without a state";
  } catch (const PredictionError& e) {
    EXPECT_EQ(e.kind(), PredictionError::Kind::badState);
  }
}

TEST(ModelBuilderTests, LoadErrorsNameTheProblem) {
  ScratchDirectory dir;
  EXPECT_THROW(LoadedProgram::load(dir.file("missing.mlmodelc"), {}), ModelFormatError);
  // Here the directory exists but holds no files, so the error has to name the program file it
  // could not find.
  std::filesystem::create_directories(dir.file("empty.mlmodelc"));
  try {
    LoadedProgram::load(dir.file("empty.mlmodelc"), {});
    ADD_FAILURE();
  } catch (const ModelFormatError& e) {
    EXPECT_NE(e.file().find("model.mil"), std::string::npos);
  }
  Tensor weights = filled(DataType::fp32, {1, 12}, [](int64_t i) { return i; });
  const std::string path = accumulator(weights).write(dir.file("Acc.mlmodelc"));
  try {
    LoadedProgram::load(path, {"nope", 1});
    ADD_FAILURE();
  } catch (const ModelFormatError& e) {
    EXPECT_NE(e.errorDescription().find("'nope'"), std::string::npos);
  }
  // A description that disagrees with the program.
  std::ifstream in(path + "/metadata.json");
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The search text is 9 characters long with its quotes, so just the first match is swapped. If
  // it were absent, find would return npos and replace would throw, so the test cannot go on with
  // an unchanged file.
  json.replace(json.find("\"[1, 12]\""), 9, "\"[1, 13]\"");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the load below reads it.
  std::ofstream(path + "/metadata.json") << json;
  try {
    LoadedProgram::load(path, {});
    ADD_FAILURE();
  } catch (const ModelFormatError& e) {
    EXPECT_EQ(e.file(), "metadata.json");
    EXPECT_NE(e.errorDescription().find("[1, 13]"), std::string::npos) << e.errorDescription();
  }
}

TEST(ModelBuilderTests, ConcurrentPredictionsOnOneProgram) {
  ScratchDirectory dir;
  ModelBuilder builder;
  auto& f = builder.function();
  auto x = f.input("x", DataType::fp32, {4, 64});
  // Each of the 4 rows goes from 64 values to 96 here, then to 10 scores in the second linear.
  auto h = f.op("linear", {{"x", x}, {"weight", f.constant(randomTensor({96, 64}, 80))}, {"bias", f.constant(randomTensor({96}, 81))}});
  h = f.op("relu", {{"x", h}});
  f.output(f.op("softmax", {{"x", f.op("linear", {{"x", h}, {"weight", f.constant(randomTensor({10, 96}, 82))}})}, {"axis", f.scalar(-1)}}), "p");
  auto program = LoadedProgram::load(builder.write(dir.file("Mlp.mlmodelc")), {"", 4});
  std::vector<Tensor> inputs, expected;
  for (unsigned i = 0; i < 6; ++i) {
    inputs.push_back(randomTensor({4, 64}, 90 + i));
    // Expected results are computed one at a time before any thread starts. The clone gives each
    // its own storage, so later predictions cannot alter it.
    expected.push_back(predict(*program, {{"x", inputs.back()}}).at("p").clone());
  }
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; they are read only after the joins.
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Shifts each thread's starting input: thread 2 in round 5 uses input 1. Threads in the
        // same round use different inputs, so results mixed up between predictions would show as
        // mismatches.
        const int k = (t + round) % 6;
        Tensor p = predict(*program, {{"x", inputs[k]}}).at("p");
        // A tolerance of 0 demands the same values as the serial run.
        if (!closeTensors(p, expected[k], 0)) ++mismatches[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace platform::mil
